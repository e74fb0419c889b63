// The export table, its logging defaults and the declarations of the export
// routines and variables, generated into the build tree from exports.list.
#include "kernel/kernel.h"

#include "ktable.gen"
