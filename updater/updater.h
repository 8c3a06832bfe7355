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
// Copies one level of the staged tree (relPath "" or "/a/b") into DST_ROOT and recurses.
void listdir(const char* srcRoot, const char* relPath, int depth);
// Streams an open source into destination (created or truncated); closes srcFd.
void copyFile(int srcFd, const std::string& destination);

#endif
