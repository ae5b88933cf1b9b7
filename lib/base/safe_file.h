// SPDX-License-Identifier: GPL-3.0-or-later
// Files that appear under their name only when they are complete.
//
// safe_file_open creates a temporary file ".<name>.XXXXXX" in the folder of
// the destination. Through a symbolic link (or a chain of them) it is the
// file the link names that gets replaced, never the link, also when that
// file does not exist yet: it is then created where the link points. The
// temporary gets the permissions of the file it will replace, or those of
// any newly created file (0666 less the process's umask, which is never
// changed here). safe_file_commit writes the file's data to the disk,
// renames it over the destination and writes the folder's new entry to the
// disk, so that after a power failure the destination holds either its old
// or its new contents.
//
// Until the commit, a process that ends (a fatal error, exit, SIGINT,
// SIGTERM, SIGHUP, SIGQUIT or SIGXFSZ), whichever thread takes the signal,
// removes the temporary; a signal that the user set to be ignored stays
// ignored. Up to SAFE_FILE_MAX_OPEN files may be pending at once (a program
// that creates all its outputs before it starts its work); the calls may
// come from different threads.
//
// A destination that exists and is not a regular file (a device, a pipe)
// cannot be replaced by a rename; callers write to such a one directly.
//
// Nothing here prints or exits: failures are results, with errno set.
#ifndef ROOMTOOLS_SAFE_FILE_H
#define ROOMTOOLS_SAFE_FILE_H

enum { SAFE_FILE_MAX_OPEN = 16 };

// The descriptor of the new temporary file, open for reading and writing;
// -1 when it cannot be created, and also (errno EBUSY) while
// SAFE_FILE_MAX_OPEN others are pending, (ENAMETOOLONG) for a name too long
// to keep, or (ELOOP) for links that never end.
int safe_file_open(const char* filename);

// Writes the pending file (fd from safe_file_open) to the disk, closes it
// and gives it its name. False when writing, closing or renaming fails (a
// full disk may show only then); the temporary is then removed.
bool safe_file_commit(int fd);

// Closes the pending file and removes it.
void safe_file_discard(int fd);

#endif
