// A runtime folder for programs that cron starts: cron sets no XDG_RUNTIME_DIR, and Qt then writes a warning on
// stderr, which cron mails to the user after every run.
#pragma once

namespace tarnel::platform {

// Call first thing in main, before the application object exists. When XDG_RUNTIME_DIR is missing or not a
// 0700 folder of this user, points it at one: the shared per-user folder under the temporary folder (created
// exclusively, 0700), or, when that name is taken by somebody else, a fresh folder made with mkdtemp. Quiet;
// when neither can be made the variable is left as it was.
void PrepareRuntimeFolder();

} // namespace tarnel::platform
