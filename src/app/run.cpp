#include "app/run.h"

namespace hub::app {

int run(int, char**) { return 0; }

}  // namespace hub::app
