// What the writers of the generated files (/etc/resolv.conf, /etc/named.conf,
// /etc/rndc.conf) share: a temporary sibling is installed only when it was
// written and closed whole, and a file that cannot be written raises the
// switch's system-resource alarm.
#ifndef VASKEL_RESOLVER_GENERATED_FILE_H_
#define VASKEL_RESOLVER_GENERATED_FILE_H_

#include <cstdio>

class vaskel_comp;

// Flushes and closes `file`: 0 when everything written reached the file,
// else an errno value. A write that failed before the final flush has lost
// its errno by then; it is reported as EIO.
int close_whole(FILE* file);

// Traces "<fn>: <what> of <path> failed, errno=<err>", raises the
// system-resource alarm pair with the same text and marks the generated
// files stale.
void report_file_failure(vaskel_comp* comp, const char* fn, const char* what, const char* path,
                         int err);

#endif  // VASKEL_RESOLVER_GENERATED_FILE_H_
