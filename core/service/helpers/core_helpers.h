// Every helper of the filtering core in one include, for the many files
// that use several of them.
#pragma once

#include "core/service/helpers/core_accounts.h"
#include "core/service/helpers/core_registry.h"
#include "core/service/helpers/core_settings.h"
#include "core/service/helpers/core_text.h"
#include "core/service/helpers/core_url.h"
