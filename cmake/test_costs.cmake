# Read by ctest after the unit tests are listed: the tests that take longest under the sanitizers, each
# with its rough cost (seconds on a loaded machine) and the cores its threads keep busy. ctest starts
# the costliest first, so none of them starts near the end of a parallel run and leaves the other
# cores idle while it finishes; and it counts a test that scans or decodes on eight threads as several
# of its -j slots, so the heavy ones do not all run at once, each slowed towards its time limit by the
# others. ctest prefers the timings of earlier runs in the same build folder; a fresh build has none.
# A name that is no longer a test is passed over.
set(ardeno_test_costs
  HostileFilesTest.InterlacedPngsAndTheRescanThatRemakesTheirThumbnailsStayInBoundedMemory 360 4
  HostileFilesTest.LargePngsGoodAndTruncatedAreScannedAndRebuiltInBoundedMemory 263 4
  HostileFilesTest.AGiantFileAndAFifoNeitherFailNorBloatTheScan 259 2
  HostileFilesTest.ProgressiveJpegsAndTheRescanThatRemakesTheirThumbnailsStayInBoundedMemory 177 4
  FastPathsHardRowsTest.ListsAndCountsAnswerWhatThePlainStatementsAnswer 160 1
  SiteExport.LargePngsAndProgressiveJpegsAreExportedInBoundedMemory 122 4
  SiteExport.FullColourProgressive24MegapixelJpegsAreExportedInBoundedMemory 120 4
  Previews.IngestPreviewsOfLargePicturesOnEightThreadsStayInBoundedMemory 121 4
  FastPathsHardRowsTest.ScansOfUnreadableBlocksAnswerWhatThePlainStatementsAnswer 95 1
  PublishFtp.LinksAndMisbehavingServersChangeNothingOutsideTheSiteNorWhatTheBackupLacks 87 1
  FastPathsTest.EveryFilterAloneAndCombinedAnswersWhatThePlainStatementsAnswer 80 1
  ScanTest.ChunksOf500AndASourceRemovedMidScan 62 1
  FileFaultTest.EveryStepOfEveryGuardedWriteFailsCleanly 54 1
  DevHostHardening.EventsHeldForTheFirstListenerAreBounded 50 1
  RelocationTest.AFailedMoveLeavesBothFoldersAsTheyWere 46 1
  DevHostHardening.SilentEventListenersAreDroppedAndStallNothing 46 1
  DevHostHardening.CallLogIsKeptOnlyWhenAskedAndStaysBounded 43 1
  IptcSaveTest.ExiftoolWritesPngAndTiff 40 1
  FastPathsTest.EverySortAndHiddenChoiceAnswersWhatTheScanAnswers 40 1
  FastPathsTest.TextSearchAnswersWhatTheScanAnswers 37 1
  HostileFilesTest.CameraSizedJpegsAreNeverHeldWholeInMemory 36 4
  ServerTest.ClientThatHangsUpMidResponseDoesNotStopTheServer 34 1
  IptcSaveTest.CaptionApplyCountsAFileWrittenOnlyWhenItChanged 30 1
  UpdateMemoryTest.AHundredMegabytePackageInstallsWithoutGrowingResidentMemory 30 1)

list(LENGTH ardeno_test_costs ardeno_cost_items)
math(EXPR ardeno_cost_last "${ardeno_cost_items} - 1")
foreach(ardeno_cost_at RANGE 0 ${ardeno_cost_last} 3)
  math(EXPR ardeno_cost_value_at "${ardeno_cost_at} + 1")
  math(EXPR ardeno_cost_cores_at "${ardeno_cost_at} + 2")
  list(GET ardeno_test_costs ${ardeno_cost_at} ardeno_cost_name)
  list(GET ardeno_test_costs ${ardeno_cost_value_at} ardeno_cost_value)
  list(GET ardeno_test_costs ${ardeno_cost_cores_at} ardeno_cost_cores)
  list(FIND ardeno_tests_TESTS "${ardeno_cost_name}" ardeno_cost_found)
  if(NOT ardeno_cost_found EQUAL -1)
    set_tests_properties("${ardeno_cost_name}" PROPERTIES COST ${ardeno_cost_value} PROCESSORS ${ardeno_cost_cores})
  endif()
endforeach()
