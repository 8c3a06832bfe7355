/* Attaching a process to an emulated board without the preload.
 *
 * A program that links libqzsim.so (rather than being started by
 * "qz-sim run") can attach itself to a board directory; until then, and
 * after detaching, every call passes straight to the system.
 */
#ifndef QZSIM_H
#define QZSIM_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0 on success, -1 with errno set (ENOENT: no board in dir). */
int qzsim_attach(const char* dir);
void qzsim_detach(void);
/* The attached board directory, or NULL. */
const char* qzsim_board(void);

#ifdef __cplusplus
}
#endif

#endif
