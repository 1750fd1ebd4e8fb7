#pragma once

#include <QString>

namespace os {

// Base address of the executable or shared library that holds this code: the module that
// contains the function's own address, as the programs' "module handle".
void *moduleHandle();

// Absolute directory of that module's file.
QString moduleDirectory();

} // namespace os
