// The shared speech library is assembled from the core and family archives and the generated
// registration list (see CMakeLists.txt); this file only gives the target a source of its own.
#include "transcribe.h"
