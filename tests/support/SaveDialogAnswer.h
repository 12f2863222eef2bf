#pragma once
// Answers the save-file dialog in tests, soak runs and benchmarks (library
// sarnavel_testsupport). The program itself neither links nor calls this.

#include <QString>
#include <optional>

namespace vcl::testing {

// The next TSaveDialog::Execute returns fileName (empty: the user cancelled)
// without showing a dialog; std::nullopt takes a pending answer back.
void setNextSaveAnswer(std::optional<QString> fileName);

} // namespace vcl::testing
