// The control of the planting test: loads each DLL named on its command line the plain
// way, with LoadLibraryW, which searches the program's folder, the current folder and the
// search path. Where the planted copies are taken, this program announces them, which shows
// the test's setup would catch a program that loads a library carelessly.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  int loaded = 0;
  for (int i = 1; i < argc; i++) {
    if (LoadLibraryW(argv[i]) != NULL) loaded++;
  }
  return loaded == argc - 1 ? 0 : 1;
}
