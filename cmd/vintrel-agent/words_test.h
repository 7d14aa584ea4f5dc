// The platform's words, written out for the tests as string literals, so they join the
// texts around them.
#pragma once

#ifdef _WIN32
#define WORDS_NEEDS_ADMIN \
  " needs PowerShell run as administrator (right-click \u203a Run as administrator)"
#define WORDS_UPDATE_HOW "To install it, run vintrel-agent update as administrator."
#define WORDS_STARTS_WITH "Windows"
#define WORDS_PAIR ".\\vintrel-agent.exe pair"
#define WORDS_PROGRAM ".\\vintrel-agent.exe"
#define WORDS_RUN_AS_ADMIN "Run it in PowerShell as administrator."
#define WORDS_INSTALL ".\\vintrel-agent.exe install"
#else
#define WORDS_NEEDS_ADMIN " needs root: run it with sudo"
#define WORDS_UPDATE_HOW "To install it, run sudo vintrel-agent update."
#define WORDS_STARTS_WITH "the system"
#define WORDS_PAIR "sudo vintrel-agent pair"
#define WORDS_PROGRAM "vintrel-agent"
#define WORDS_RUN_AS_ADMIN "Run it with sudo."
#define WORDS_INSTALL "sudo vintrel-agent install"
#endif
