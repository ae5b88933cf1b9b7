// SPDX-License-Identifier: GPL-3.0-or-later
// Files that appear under their name only when they are complete.
//
// safe_file_open creates a temporary file ".<name>.XXXXXX" in the folder of
// the destination (through a symbolic link: of the file the link names,
// which is what gets replaced, not the link). The temporary gets the
// permissions of the file it will replace, or those of any newly created
// file. safe_file_commit closes it and renames it over the destination.
// Until then, a process that ends (a fatal error, exit, SIGINT, SIGTERM,
// SIGHUP, SIGQUIT or SIGXFSZ) removes it; a signal that the user set to be
// ignored stays ignored. Up to SAFE_FILE_MAX_OPEN files may be pending at
// once (a program that creates all its outputs before it starts its work);
// the calls may come from different threads.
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
// SAFE_FILE_MAX_OPEN others are pending, or (ENAMETOOLONG) for a name too
// long to keep.
int safe_file_open(const char* filename);

// Closes the pending file (fd from safe_file_open) and gives it its name.
// False when closing or renaming fails (a full disk may show only when the
// file is closed); the temporary is then removed.
bool safe_file_commit(int fd);

// Closes the pending file and removes it.
void safe_file_discard(int fd);

#endif
