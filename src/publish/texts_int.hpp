// The texts of the publish: its errors (each one whole sentence for the page, or a reason that goes
// inside one) in one place, so a rule and its words are found together. Private to src/publish.
#pragma once

#include <string_view>

namespace ardeno::publish::detail {

inline constexpr std::string_view kHostNotSet = "FTP host not set \u2014 fill in the FTP details first.";
inline constexpr std::string_view kUnknownFolder =
    "The FTP server does not say which folder it is in (its answer to PWD), so the publish stopped before "
    "changing anything on the server.";
inline constexpr std::string_view kTooManyEntries =
    "The remote site folder holds more than {} files and folders, so the publish stopped before deleting anything.";
inline constexpr std::string_view kDiskTooFull =
    "The backup would leave less than {} free on the catalogue's disk, so the publish stopped before deleting "
    "anything.";
inline constexpr std::string_view kNoAnswer = "no answer to {} within {} s";
inline constexpr std::string_view kNoGreeting = "no greeting from {}:{} within {} s";
inline constexpr std::string_view kTooSlow =
    "The FTP server sent less than {} bytes a second for {} seconds, so the publish stopped.";
inline constexpr std::string_view kNoDataConnection =
    "The FTP server's data connection did not open within {} s, so the publish stopped.";
inline constexpr std::string_view kPublishTooLong =
    "The publish did not finish within {} s, the time allowed for a site of this size, so it stopped.";
inline constexpr std::string_view kNotBackedUp =
    "{} could not be backed up ({}), so nothing was changed on the server.";
inline constexpr std::string_view kNotListed =
    "{} on the server could not be listed ({}), so nothing was changed on the server.";
inline constexpr std::string_view kHiddenFromListing = "the server has it, but the listing of its folder does not show it";
inline constexpr std::string_view kNotSaidIfThere = "the server would not say whether it has it: {}";
inline constexpr std::string_view kShortFetch = "it arrived with {} bytes, not the {} listed";
inline constexpr std::string_view kLongFetch = "it arrived with more than the {} bytes listed";
inline constexpr std::string_view kLookAlike =
    "another entry has the same name, or one that differs only in case or by trailing spaces or dots";
inline constexpr std::string_view kUploadShort =
    "{} on the server holds {} bytes after the upload, not the {} sent, so the publish did not complete.";
inline constexpr std::string_view kUploadMissing =
    "{} is not on the server after the upload, although the server reported it stored, so the publish did not "
    "complete.";
inline constexpr std::string_view kHiddenOnServer =
    "{} on the server is of a kind the publish cannot tell ({}), so nothing was changed on the server. Remove it "
    "there and publish again.";
inline constexpr std::string_view kNotPlainOnServer =
    "{} on the server is not a plain file or folder ({}), so nothing was changed on the server. Remove it there "
    "and publish again.";

inline constexpr std::string_view kConnectionClosed = "The FTP server closed the connection ({}), so the publish stopped.";
// A file the backup saved that is no longer the one on the server, at the moment of the change it
// would suffer: the reason in a line, and the errors for a file the build writes over.
inline constexpr std::string_view kChanged = "it changed on the server since the backup ({} bytes now, {} in the backup)";
inline constexpr std::string_view kChangedBeforeAnyChange =
    "{} changed on the server since the backup ({} bytes now, {} in the backup), so nothing was changed on the "
    "server. Publish again to back up what it holds now.";
inline constexpr std::string_view kChangedMidway =
    "{} changed on the server since the backup ({} bytes now, {} in the backup), so the publish stopped before "
    "writing over it. Publish again to back up what it holds now.";
inline constexpr std::string_view kSizeNowUnknown =
    "its size now cannot be read (SIZE: {}; no listing gives it), so it cannot be told from the copy in the backup";
inline constexpr std::string_view kNotBackedUpMidway =
    "{} could not be backed up ({}), so the publish stopped before writing over it.";
// A copy whose length nothing confirms is no backup.
inline constexpr std::string_view kLengthUnconfirmed =
    "no listing gives its size and SIZE would not ({}), so the {} bytes that arrived may not be all of it";
inline constexpr std::string_view kShortOfSize = "it arrived with {} bytes, not the {} SIZE gives";
// Removals are counted from what the server lists afterwards.
inline constexpr std::string_view kStillListed = "its deletion was answered with success, but the server still lists it";
inline constexpr std::string_view kRemovalsUnconfirmed =
    "The removals in {} could not be confirmed ({}), so they are not counted.";

}  // namespace ardeno::publish::detail
