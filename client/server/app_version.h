// Version texts of the client ("2.7.0.800"), as the update road compares
// an offered build with the running one; the rule is shared with the update
// service (common/refreshd/app_version.h).
#pragma once

#include "common/refreshd/app_version.h"

namespace client::server {

using common::refreshd::AppVersion;
using common::refreshd::IsNewerVersion;
using common::refreshd::ParseAppVersion;

}  // namespace client::server
