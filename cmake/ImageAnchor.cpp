// Every image is linked from static libraries; the entry symbol named on the
// linker command line pulls in the objects it needs. This file gives the
// executable target a translation unit of its own.
