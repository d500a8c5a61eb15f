#!/usr/bin/env bash
# Builds the library and plays a camera burst through it with `fileop demo`: frames written from
# memfd buffers, metadata appended, every file checked, the frames removed, and a table of files,
# bytes, time, MB/s, the back-end that served each call and the io_uring submissions that the
# kernel counted. Arguments go to `fileop demo` (see `fileop demo --help`). It builds fileop and
# what fileop needs, nothing else; the program is then build/tools/fileop.
FILE_OPERATE_BUILD_TARGETS=file_operate_fileop source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
"$BUILD_DIR/tools/fileop" demo "$@"
