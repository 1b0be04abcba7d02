// The one form of a database failure's report, for every engine: a
// catalogue text completed by what went wrong, of the type producers' reports
// carry, from the servlet side.
#pragma once

#include <string>

#include <zaminfo/common/MsgCat.h>
#include <zaminfo/common/TELOException.h>

namespace telod {

inline zam::info::TELOException storageError(const std::string& message, const std::string& detail) {
  return zam::info::TELOException(message + detail, "ProducerException",
                                  zam::info::MsgCat::SERVLET, false);
}

}  // namespace telod
