// The filtering core service program.
#include "core/service/main/core_service.h"

int main() { return core::service::CoreServiceProcessMain(); }
