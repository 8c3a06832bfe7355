// The update daemon: installs the tree staged in SRC_ROOT into DST_ROOT.
#ifndef QZ_UPDATER_H
#define QZ_UPDATER_H

#include <string>

extern "C" {
extern const char* SRC_ROOT;
extern const char* DST_ROOT;
}

// Detaches from the starter: the starter's process ends with status 0 at once.
void StartDaemon();
void signalHandlerStrong(int sig);
void signalHandlerDefault(int sig);

// Creates the directory (mode 0777, umask applies) when nothing of that name exists.
void createDir(const std::string& path);
// Why the tree staged at path is not to be installed, as words that follow
// the path in a message; "" when it is (a missing one holds nothing to
// install). It must be a directory, not a link, that nobody but root (or
// the updater's own user) can write.
std::string stagingRootRefusal(const char* path);
// Copies one level of the staged tree (relPath "" or "/a/b") into DST_ROOT,
// making the directory there where missing, and recurses. Nothing is copied
// from a staging root that stagingRootRefusal refuses.
void listdir(const char* srcRoot, const char* relPath, int depth);
// Installs an open source as name in the destination directory: written to
// a temporary file there, synced and renamed over name only when whole (the
// replaced file's owner and mode are kept); otherwise the temporary file is
// removed and name stays as it was. Closes srcFd.
void copyFile(int srcFd, int dirFd, const char* name);

#endif
