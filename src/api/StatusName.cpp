// The status names as an exported function: bindings that cannot compile the header's inline function
// (Python's ctypes) read the names from the library instead of keeping a copy.
#include "yoxa/yoxa.h"

extern "C" YOXA_EXPORT const char* _GetCameraStatusName(int status) {
    return YoxaCameraStatusName(status);
}
