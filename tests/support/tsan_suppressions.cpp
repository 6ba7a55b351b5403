// Compiled into every test binary that links the support library. GLib, GIO and libproxy are not
// built with ThreadSanitizer, so it cannot see how GIO hands a proxy lookup to its worker thread
// and back (GTask's own locks) and reports the hand-over as a race. Only races with a frame in
// those libraries are silenced; everything of ours stays checked.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libproxy.so\n";
}
#endif
