#pragma once

#include <functional>

// Sounds the system's warning beep, the answer to a refused key or click.
void MessageBeep();

// Replaces what MessageBeep does (tests count beeps); an empty handler restores
// the system's beep.
void SetBeepHandler(std::function<void()> handler);
