// Vector records exist from the start; the stubs, the common entry and the
// dispatcher that InstallExceptionHandling wires into the IDT are not built
// yet, so installation reports that nothing was installed.
#include "support/Exceptions.h"

VectorRecord ExceptionVectors[kExceptionVectorCount];
ExceptionData FoundationExceptionData = {kExceptionVectorCount, FALSE, ExceptionVectors, nullptr};

bool InstallExceptionHandling(ExceptionData& data) { return false; }
