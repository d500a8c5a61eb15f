/*
 * Hands out the addresses at which this module sees both objects.
 */
#include "paths_module.h"

const std::string* ModulePpRequestPath() { return &PP_REQUEST_PATH; }

const std::map<IVEReqType, IvePaths>* ModuleIvePathMap() { return &IVE_PATH_MAP; }
