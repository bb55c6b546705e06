// The helper's scratch PostgreSQL cluster: the shared one, started with the
// helper's own command line, beside the helper's scratch home.
#pragma once
#include "PgCluster.hpp"
#include "postgres/PgConf.hpp"
#include "support/Scratch.hpp"

namespace pgtest {

class Cluster : public ScratchCluster {
 public:
  explicit Cluster(const std::string& root) : ScratchCluster(root, helper::PgConf::serverArguments) {}
};

}  // namespace pgtest
