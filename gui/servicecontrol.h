// The indexing service as the window controls it: the interface lives with the service controller in common/;
// tests use a double or the service-manager emulation.
#pragma once

#include "common/iservicecontrol.h"
