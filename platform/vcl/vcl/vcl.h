// The VCL-like GUI layer over Qt 6 Widgets (namespace vcl).
//
// Conventions of the whole layer, followed by the code written on top of it:
// - Properties are getter/setter pairs: the getter carries the property's
//   name, the setter is Set<Name>:  Canvas()->Pen()->SetColor(clRed);
//   int w = Width(); SetWidth(w + 1). Setters act only when the value changes
//   and run the same side effects as their classic counterparts (repaint,
//   realign, OnChange). Owned sub-objects (Pen, Brush, Font, Canvas, Items)
//   are returned as pointers; assigning one copies it (SetFont(f) = Assign).
// - Events are public std::function fields with the classic names and
//   arguments, first argument TObject* Sender:  Button->OnClick = [](TObject*){}.
// - Plain data without side effects are public fields (Tag).
// - Text is UTF-8 std::string (vcl::String). Colours are TColor 0x00BBGGRR.
// - Ownership: a component deletes the components it owns; a windowed control
//   deletes the controls it parents. Deleting a component removes it from its
//   owner and parent first, so every object is freed exactly once.
// - Coordinates are integers; rectangles have exclusive Right and Bottom.
#pragma once

#include "vcl/buttons.h"
#include "vcl/classes.h"
#include "vcl/comctrls.h"
#include "vcl/controls.h"
#include "vcl/dialogs.h"
#include "vcl/extctrls.h"
#include "vcl/forms.h"
#include "vcl/graphics.h"
#include "vcl/grids.h"
#include "vcl/inifiles.h"
#include "vcl/menus.h"
#include "vcl/messages.h"
#include "vcl/stdctrls.h"
#include "vcl/sysutils.h"
#include "vcl/types.h"
#include "vcl/winapi.h"
