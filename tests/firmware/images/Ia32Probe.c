/* An IA-32 boot-service driver for the loader tests. It is loaded and
   relocated on an x64 foundation but never run there, so it needs no
   UEFI definitions: its globals only give it HIGHLOW base relocations. */
static unsigned int Marker = 0x4D524B52u;
static unsigned int* volatile MarkerPointer = &Marker;
static unsigned int* volatile* volatile Table[4] = {&MarkerPointer, &MarkerPointer, &MarkerPointer, &MarkerPointer};

unsigned long long __attribute__((stdcall)) Ia32ProbeEntry(void* image, void* system) {
  (void)image;
  (void)system;
  return **Table[0] == Marker ? 0 : 1;
}
