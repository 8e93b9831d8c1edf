// Every integration test finds the built agent and the source tree through
// TESSAL_AGENT_BIN and TESSAL_SOURCE_DIR; the build fills them in here unless
// the caller set them (CTest cannot carry two variables through test discovery).
#include <cstdlib>

namespace {

struct DefaultEnvironment {
  DefaultEnvironment() {
    setenv("TESSAL_AGENT_BIN", TESSAL_AGENT_BIN_DEFAULT, 0);
    setenv("TESSAL_SOURCE_DIR", TESSAL_SOURCE_DIR_DEFAULT, 0);
  }
};

const DefaultEnvironment defaultEnvironment;

}  // namespace
