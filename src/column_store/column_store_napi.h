// The JavaScript class NativeColumnStore wraps a ColumnStore; other
// bindings recover it from their arguments through this declaration.
#pragma once

#include "boundary/frame_napi.h"
#include "column_store/column_store.h"

TAVRIN_DECLARE_CLASS(tavrin::column_store::ColumnStore, "NativeColumnStore",
                     "NativeColumnStore");
