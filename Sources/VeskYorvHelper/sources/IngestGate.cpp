#include "sources/IngestGate.hpp"

#include <sys/stat.h>

namespace helper {

IngestGate::Verdict IngestGate::evaluate(const std::string& appHome) {
  struct stat st {};
  // The helper marks only the library it manages; an attached one runs no ingest.
  if (::stat((appHome + "/.app-managed").c_str(), &st) != 0) return Wait{"no .app-managed marker in " + appHome};
  auto read = ApprovedSources::read(appHome);
  if (auto* sources = std::get_if<ApprovedSources>(&read)) return Go{*sources};
  if (auto* bad = std::get_if<ApprovedSources::Unusable>(&read)) return Wait{bad->sentence};
  return Wait{"no approved_sources.json in " + appHome};
}

}  // namespace helper
