# Read by ctest after the unit tests are listed: the tests that take longest under the sanitizers, with
# their rough cost (seconds on a loaded machine). ctest starts the costliest first, so none of them
# starts near the end of a parallel run and leaves the other cores idle while it finishes. ctest
# prefers the timings of earlier runs in the same build folder; a fresh build has none. A name that is
# no longer a test is passed over.
set(ardeno_test_costs
  HostileFilesTest.InterlacedPngsAndTheRescanThatRemakesTheirThumbnailsStayInBoundedMemory 360
  FastPathsTest.EveryWayOfSearchingAnswersWhatThePlainStatementsAnswer 358
  HostileFilesTest.LargePngsGoodAndTruncatedAreScannedAndRebuiltInBoundedMemory 263
  HostileFilesTest.AGiantFileAndAFifoNeitherFailNorBloatTheScan 259
  HostileFilesTest.ProgressiveJpegsAndTheRescanThatRemakesTheirThumbnailsStayInBoundedMemory 177
  SiteExport.LargePngsAndProgressiveJpegsAreExportedInBoundedMemory 122
  Previews.IngestPreviewsOfLargePicturesOnEightThreadsStayInBoundedMemory 121
  PublishFtp.LinksAndMisbehavingServersChangeNothingOutsideTheSiteNorWhatTheBackupLacks 87
  ScanTest.ChunksOf500AndASourceRemovedMidScan 62
  FileFaultTest.EveryStepOfEveryGuardedWriteFailsCleanly 54
  DevHostHardening.EventsHeldForTheFirstListenerAreBounded 50
  RelocationTest.AFailedMoveLeavesBothFoldersAsTheyWere 46
  DevHostHardening.SilentEventListenersAreDroppedAndStallNothing 46
  DevHostHardening.CallLogIsKeptOnlyWhenAskedAndStaysBounded 43
  IptcSaveTest.ExiftoolWritesPngAndTiff 40
  FastPathsTest.EverySortAndHiddenChoiceAnswersWhatTheScanAnswers 40
  FastPathsTest.TextSearchAnswersWhatTheScanAnswers 37
  HostileFilesTest.CameraSizedJpegsAreNeverHeldWholeInMemory 36
  ServerTest.ClientThatHangsUpMidResponseDoesNotStopTheServer 34
  IptcSaveTest.CaptionApplyCountsAFileWrittenOnlyWhenItChanged 30
  UpdateMemoryTest.AHundredMegabytePackageInstallsWithoutGrowingResidentMemory 30)

list(LENGTH ardeno_test_costs ardeno_cost_items)
math(EXPR ardeno_cost_last "${ardeno_cost_items} - 1")
foreach(ardeno_cost_at RANGE 0 ${ardeno_cost_last} 2)
  math(EXPR ardeno_cost_value_at "${ardeno_cost_at} + 1")
  list(GET ardeno_test_costs ${ardeno_cost_at} ardeno_cost_name)
  list(GET ardeno_test_costs ${ardeno_cost_value_at} ardeno_cost_value)
  list(FIND ardeno_tests_TESTS "${ardeno_cost_name}" ardeno_cost_found)
  if(NOT ardeno_cost_found EQUAL -1)
    set_tests_properties("${ardeno_cost_name}" PROPERTIES COST ${ardeno_cost_value})
  endif()
endforeach()
