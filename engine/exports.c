/* Anchor of the shared library: the table and the flat exports live in the
 * engine's static core and are pulled in whole. */
#include "corvanoapi.h"
