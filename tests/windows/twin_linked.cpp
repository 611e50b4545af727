// render_twin's class objects on Linux: the APO linked into the program.
#include "apo/apo.h"
#include "twin.h"

ClassObjectSource ClassObjects(const char*) {
    return &DllGetClassObject;
}
