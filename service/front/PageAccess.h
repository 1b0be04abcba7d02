// Who may read the service's own pages (the job pages, /metrics): the one
// place that decides, so that every page follows the same rule and a rule
// made stricter here holds for all of them at once.
//
// Each page is served only when its option asks for it (--jobs-page,
// --metrics); beyond that, whoever reaches the port may read them, as the
// pages show no client's identity and /metrics no stored value at all.
#pragma once

#include "registry/ClientKey.h"

namespace telod {

struct PageAccess {
  // Whether client may read a page of the service. Cheap; thread-safe.
  static bool allows(const Client& client) {
    static_cast<void>(client);
    return true;
  }
};

}  // namespace telod
