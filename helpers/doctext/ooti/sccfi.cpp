// sccfi.dll, file identification: the programs that extract text initialise it once and keep it loaded. It
// identifies nothing by itself; identification happens when sccda.dll opens a document.
#include "helpers/doctext/ooti/ootiinternal.h"

using kr::ooti::injectedFailure;
using kr::ooti::trace;

extern "C" {

OitStatus FIInit(void) { return trace("FIInit", {}, injectedFailure("FIInit") ? OIT_INJECTED_FAILURE : OIT_OK); }

OitStatus FIDeInit(void) { return trace("FIDeInit", {}, injectedFailure("FIDeInit") ? OIT_INJECTED_FAILURE : OIT_OK); }
}
