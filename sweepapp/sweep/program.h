// The program block: starts the library, creates the forms, runs the message
// loop, frees every form, then stops the library.
#pragma once

namespace quibrel {

int RunQuibrel();

} // namespace quibrel
