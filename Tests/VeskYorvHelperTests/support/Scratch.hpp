// The helper tests' scratch home: the shared scratch home (and the shared
// scratch folder and file helpers with it), made the helper's app home until
// it ends.
#pragma once
#include "TestScratch.hpp"

namespace testsupport {

class ScratchHome : public ScratchUserHome {
 public:
  ScratchHome();
  ~ScratchHome();
};

}  // namespace testsupport
