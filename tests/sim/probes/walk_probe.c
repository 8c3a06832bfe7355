/* Walks a tree, or asks one thing of a path, through libc's walkers and
 * calls, and prints what it saw, one line each:
 *   walk_probe nftw|nftw-depth|nftw-chdir|ftw|fts|fts-logical ROOT
 *       "TYPE LEVEL PATH" for each entry (TYPE: F D DP SL NS DNR ...)
 *   walk_probe stat|glob|utimes ARG
 *       what stat shows, the names glob matches, or utimes' answer
 * Built twice: plainly, and with 64-bit offsets and times (so that 32-bit
 * boards run the entry points such programs call). */
#define _GNU_SOURCE
#include <errno.h>
#include <fts.h>
#include <ftw.h>
#include <glob.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

static const char* nftw_type(int type) {
    switch (type) {
    case FTW_F: return "F";
    case FTW_D: return "D";
    case FTW_DNR: return "DNR";
    case FTW_NS: return "NS";
    case FTW_SL: return "SL";
    case FTW_DP: return "DP";
    case FTW_SLN: return "SLN";
    }
    return "?";
}

static int chdir_walk;

static int visit(const char* path, const struct stat* st, int type, struct FTW* ftw) {
    (void)st;
    /* With FTW_CHDIR the walk stands in the entry's directory. */
    struct stat here;
    if (chdir_walk && type != FTW_D && type != FTW_DP && lstat(path + ftw->base, &here) != 0) {
        printf("not in the directory of %s\n", path);
    }
    printf("%s %d %s\n", nftw_type(type), ftw->level, path);
    return 0;
}

static int visit_ftw(const char* path, const struct stat* st, int type) {
    (void)st;
    printf("%s %s\n", nftw_type(type), path);
    return 0;
}

static const char* fts_type(int info) {
    switch (info) {
    case FTS_D: return "D";
    case FTS_DP: return "DP";
    case FTS_F: return "F";
    case FTS_SL: return "SL";
    case FTS_SLNONE: return "SLN";
    case FTS_NS: return "NS";
    case FTS_DNR: return "DNR";
    case FTS_DC: return "DC";
    case FTS_DEFAULT: return "DEFAULT";
    case FTS_ERR: return "ERR";
    }
    return "?";
}

static int walk_fts(const char* root, int options) {
    char* roots[] = {(char*)root, NULL};
    FTS* fts = fts_open(roots, options, NULL);
    if (!fts) {
        printf("fts_open %s\n", strerror(errno));
        return 1;
    }
    FTSENT* e;
    while ((e = fts_read(fts)) != NULL) printf("%s %d %s\n", fts_type(e->fts_info), e->fts_level, e->fts_path);
    if (errno != 0) printf("fts_read %s\n", strerror(errno));
    return fts_close(fts);
}

static int ask(const char* what, const char* arg) {
    if (strcmp(what, "stat") == 0) {
        struct stat st;
        if (stat(arg, &st) != 0) printf("%s\n", strerror(errno));
        else printf("%s %o\n", S_ISDIR(st.st_mode) ? "directory" : S_ISCHR(st.st_mode) ? "device" : "file",
                    (unsigned)(st.st_mode & 07777));
    } else if (strcmp(what, "glob") == 0) {
        glob_t g;
        int r = glob(arg, 0, NULL, &g);
        for (size_t i = 0; r == 0 && i < g.gl_pathc; ++i) printf("%s\n", g.gl_pathv[i]);
        if (r == 0) globfree(&g);
    } else if (strcmp(what, "utimes") == 0) {
        printf("%s\n", utimes(arg, NULL) == 0 ? "0" : strerror(errno));
    } else {
        return 2;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const char* how = argv[1];
    const char* root = argv[2];
    if (strcmp(how, "nftw") == 0) return nftw(root, visit, 8, FTW_PHYS);
    if (strcmp(how, "nftw-depth") == 0) return nftw(root, visit, 8, FTW_PHYS | FTW_DEPTH);
    if (strcmp(how, "nftw-chdir") == 0) {
        chdir_walk = 1;
        return nftw(root, visit, 8, FTW_PHYS | FTW_CHDIR);
    }
    if (strcmp(how, "ftw") == 0) return ftw(root, visit_ftw, 8);
    if (strcmp(how, "fts") == 0) return walk_fts(root, FTS_PHYSICAL);
    if (strcmp(how, "fts-logical") == 0) return walk_fts(root, FTS_LOGICAL);
    return ask(how, root);
}
