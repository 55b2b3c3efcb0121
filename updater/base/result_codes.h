// The one table of result codes of the updater. 0 is success; every other
// value names the first failure that ended an operation, and the code that
// ends a run is the number written into the status file.
#pragma once

enum ResultCode : int {
  RESULT_OK = 0,
  // A copied file's permission bits could not be set (raw system-call result).
  RESULT_MODE_NOT_SET = -1,
  RESULT_CRC_MISMATCH = 4,
  RESULT_BAD_MANIFEST = 5,
  // Could not open, find, examine or read something.
  RESULT_READ_FAILED = 6,
  // Could not create, write, move or remove something.
  RESULT_WRITE_FAILED = 7,
  RESULT_ARCHIVE_NO_MEMORY = 11,
  RESULT_PATCH_NO_MEMORY = 12,
  RESULT_NO_MEMORY = 13,
  RESULT_EXPAND_NO_MEMORY = 14,
  // The archive reader's product checks; these never reach the status file.
  RESULT_ARCHIVE_NOT_OPEN = 20,
  RESULT_NO_PRODUCT_INFO = 21,
  RESULT_IDENTIFIER_REFUSED = 22,
  // The archive's version is older than the version asked for.
  RESULT_ARCHIVE_OLDER = 23,
  RESULT_NO_INSTALL_DIR = 34,
  RESULT_DECOMPRESS_FAILED = 39,
  // An archive item of stored length 0, or an empty action list.
  RESULT_NO_DATA = 40,
  RESULT_BAD_PATCH = 41,
  // A path of the wrong kind, a wrong file size, or a failed tree walk.
  RESULT_UNEXPECTED_FILE = 42,
  // A path, or a symbolic link met on it, leads out of the apply-to directory.
  RESULT_PATH_OUTSIDE = 43,
  // A path whose backup name or working name would not fit its buffer.
  RESULT_NAME_TOO_LONG = 44,
  // Another updater holds the lock of the same update.
  RESULT_UPDATE_IN_PROGRESS = 45,
  // The working folder ("updating") is not a plain folder (a link, say).
  RESULT_BAD_WORKING_DIR = 46,
  // A journal left by an interrupted run cannot be read or is not whole.
  RESULT_BAD_JOURNAL = 47,
  // A journal left by an interrupted run was written for another apply-to
  // directory.
  RESULT_FOREIGN_JOURNAL = 48,
  // An updater built with trusted keys refuses an archive that none of
  // them signed (an unsigned archive included),
  RESULT_NOT_SIGNED = 49,
  // one whose signature by a trusted key does not verify (it was changed
  // after signing),
  RESULT_BAD_SIGNATURE = 50,
  // one signed only with algorithms it does not know,
  RESULT_UNKNOWN_SIGNATURE_ALGORITHM = 51,
  // and one whose signature area or index is damaged.
  RESULT_BAD_SIGNATURE_AREA = 52,
  // A staged copy holds the journal of a background update that did not
  // finish, or the installation a background update would copy holds the
  // journal of an interrupted update.
  RESULT_UNSETTLED_JOURNAL = 53,
  // A replace request found a directory of another owner than the
  // updater's user or root at the parking name "<installation>.bak".
  RESULT_FOREIGN_PARKED_TREE = 54,
  // A revert or a confirm found no previous version kept.
  RESULT_NO_PREVIOUS_VERSION = 55,
  // The store of the previous version cannot be trusted: its index is not
  // whole, names a path no manifest may name, or one of its files is
  // missing, a link, or not what the index says.
  RESULT_BAD_PREVIOUS_VERSION = 56,
  // A revert of a replace request kept on trial found that the file
  // system cannot exchange the kept installation with the installation in
  // one step; nothing was moved.
  RESULT_NO_EXCHANGE = 57,
  // The decoder of a bzip2 stream's blocks in parallel met what it leaves
  // to one ordinary decoder: the caller throws away what it wrote and
  // decodes the item again from its start. Never reaches the status file.
  RESULT_DECODE_IN_ORDER = 58,
};
