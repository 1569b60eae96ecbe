# Listing CLAP plug-ins: 40 bundles of a small plug-in built here, each asked what it holds in a child
# process (the first time) or answered from the scan cache (later), against Python loading every bundle in
# its own process through ctypes and asking its factory.
row_plugins_list() {
  local dir="$WORK/clap_list" i
  if [ ! -d "$dir/bundles" ]; then
    mkdir -p "$dir/bundles"
    # The plug-in's id is its bundle's name, so every copy is a plug-in of its own.
    cat >"$dir/plug.c" <<'CEOF'
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
typedef struct { unsigned major, minor, revision; } version_t;
typedef struct {
  version_t version;
  const char *id, *name, *vendor, *url, *manual_url, *support_url, *text_version, *description;
  const char *const *features;
} descriptor_t;
typedef struct factory_t {
  unsigned (*count)(const struct factory_t *);
  const descriptor_t *(*get)(const struct factory_t *, unsigned);
  const void *(*create)(const struct factory_t *, const void *, const char *);
} factory_t;
typedef struct {
  version_t version;
  bool (*init)(const char *);
  void (*deinit)(void);
  const void *(*get_factory)(const char *);
} entry_t;
static char id[512];
static const char *const features[] = {"audio-effect", NULL};
static descriptor_t descriptor = {{1, 2, 2}, id, id, "bench", "", "", "", "1.0", "", features};
static unsigned count(const factory_t *f) { (void)f; return 1; }
static const descriptor_t *get(const factory_t *f, unsigned i) { (void)f; return i == 0 ? &descriptor : NULL; }
static const void *create(const factory_t *f, const void *h, const char *i) { (void)f; (void)h; (void)i; return NULL; }
static const factory_t factory = {count, get, create};
static bool init(const char *path) { snprintf(id, sizeof id, "bench.%s", strrchr(path, '/') + 1); return true; }
static void deinit(void) {}
static const void *get_factory(const char *name) { return strcmp(name, "clap.plugin-factory") ? NULL : &factory; }
__attribute__((visibility("default"))) const entry_t clap_entry = {{1, 2, 2}, init, deinit, get_factory};
CEOF
    cc -shared -fPIC -O2 -o "$dir/plug.so" "$dir/plug.c"
    for ((i = 1; i <= 40; i++)); do cp "$dir/plug.so" "$dir/bundles/P$i.clap"; done
    cat >"$dir/load.py" <<'PYEOF'
import ctypes, os, sys
class Version(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint), ("minor", ctypes.c_uint), ("revision", ctypes.c_uint)]
class Descriptor(ctypes.Structure):
    _fields_ = [("version", Version)] + [(n, ctypes.c_char_p) for n in
               ["id", "name", "vendor", "url", "manual_url", "support_url", "text_version", "description"]]
Count = ctypes.CFUNCTYPE(ctypes.c_uint, ctypes.c_void_p)
Get = ctypes.CFUNCTYPE(ctypes.POINTER(Descriptor), ctypes.c_void_p, ctypes.c_uint)
class Factory(ctypes.Structure):
    _fields_ = [("count", Count), ("get", Get), ("create", ctypes.c_void_p)]
Init = ctypes.CFUNCTYPE(ctypes.c_bool, ctypes.c_char_p)
GetFactory = ctypes.CFUNCTYPE(ctypes.POINTER(Factory), ctypes.c_char_p)
class Entry(ctypes.Structure):
    _fields_ = [("version", Version), ("init", Init), ("deinit", ctypes.c_void_p), ("get_factory", GetFactory)]
names = []
for name in sorted(os.listdir(sys.argv[1])):
    path = os.path.join(sys.argv[1], name)
    entry = Entry.in_dll(ctypes.CDLL(path), "clap_entry")
    entry.init(path.encode())
    f = entry.get_factory(b"clap.plugin-factory").contents
    names += [f.get(None, i).contents.id.decode() for i in range(f.count(None))]
print(len(names))
PYEOF
  fi
  # First scan (an empty cache folder each run), then the scans after it (answers from the cache).
  measure_cli "clap listing, 40, first (vs ctypes)" \
    "XDG_CACHE_HOME=\$(mktemp -d -p $dir) CLAP_PATH=$dir/bundles {cli} run --cmd engine.clap_plugins" \
    "$PY $dir/load.py $dir/bundles"
  XDG_CACHE_HOME=$dir/cache CLAP_PATH=$dir/bundles "$CLI" run --cmd engine.clap_plugins >/dev/null
  measure_cli "clap listing, 40, cached (vs ctypes)" \
    "XDG_CACHE_HOME=$dir/cache CLAP_PATH=$dir/bundles {cli} run --cmd engine.clap_plugins" \
    "$PY $dir/load.py $dir/bundles"
  check "both list the 40 plug-ins" bash -c "
    [ \"\$(XDG_CACHE_HOME=$dir/cache CLAP_PATH=$dir/bundles $CLI run --cmd engine.clap_plugins | grep -o '\"clap:bench' | wc -l)\" = 40 ] &&
    [ \"\$($PY $dir/load.py $dir/bundles)\" = 40 ]"
}
