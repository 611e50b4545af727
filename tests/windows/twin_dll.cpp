// render_twin's class objects on Windows: the export of the DLL, loaded as COM would load it.
#include "twin.h"

ClassObjectSource ClassObjects(const char* dll) {
    return engine::LoadClassObjects(dll);
}
