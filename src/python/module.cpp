// The extension module `fernhollow_engine`: the class `PolicyEngine` and the function `version`.
//
// Only the limited C API of CPython 3.9 is used, so one build loads in every later interpreter.
// The boundary is thin: bind and convert the arguments, call the engine object, turn its result
// or its failure into Python objects. No C++ exception ever crosses into the interpreter: every
// entry catches everything and raises the module's panic exception instead.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apdp/authz/policy_engine.h"

namespace {

using fh::apdp::MethodError;

constexpr const char* CLASS_NAME = "PolicyEngine";

// ---------------------------------------------------------------------------------------------
// Call outcomes

enum class OutcomeKind { Success, Exception, Panic };

struct Outcome {
  OutcomeKind kind = OutcomeKind::Success;
  PyObject* value = nullptr;       // Success: a new reference
  PyObject* exc_type = nullptr;    // Exception: borrowed type; nullptr when already set
  std::string message;             // Exception or Panic

  static Outcome ok(PyObject* v) { return {OutcomeKind::Success, v, nullptr, {}}; }
  static Outcome error(PyObject* type, std::string msg) {
    return {OutcomeKind::Exception, nullptr, type, std::move(msg)};
  }
  // The interpreter's error indicator already holds the exception.
  static Outcome pending() { return {OutcomeKind::Exception, nullptr, nullptr, {}}; }
  static Outcome panic(std::string msg) { return {OutcomeKind::Panic, nullptr, nullptr, std::move(msg)}; }
};

Outcome from_method_error(const MethodError& e) {
  if (e.type == MethodError::Type::Panic) return Outcome::panic(e.message);
  return Outcome::error(e.type == MethodError::Type::ValueError ? PyExc_ValueError : PyExc_RuntimeError,
                        e.message);
}

// ---------------------------------------------------------------------------------------------
// The panic exception: derived directly from BaseException so that `except Exception` does not
// swallow an internal failure.

PyObject* panic_type() {
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "fernhollow_engine.PanicException",
      "An unexpected internal failure inside the engine.", PyExc_BaseException, nullptr);
  return type;
}

// Sets an exception of `type` whose text is exactly `message`. The engine's messages are UTF-8;
// should one not be, the bad bytes become U+FFFD rather than the message being lost to a decode
// error.
void set_exception(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return;  // out of memory: that error is set
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

// Copies nothing, so that it works when memory has run out.
void raise_panic(std::string_view message) {
  if (message.empty()) message = "unexpected failure inside the engine";
  std::fprintf(stderr, "fernhollow_engine: unexpected failure: %.*s\n", static_cast<int>(message.size()),
               message.data());
  PyObject* type = panic_type();
  if (type == nullptr) return;  // the error of creating it is set
  set_exception(type, message);
}

// Turns an outcome into interpreter state: a new reference, or NULL with an exception set.
PyObject* finish(Outcome&& out) {
  switch (out.kind) {
    case OutcomeKind::Success:
      return out.value;
    case OutcomeKind::Exception:
      if (out.exc_type != nullptr) set_exception(out.exc_type, out.message);
      return nullptr;
    case OutcomeKind::Panic:
      raise_panic(out.message);
      return nullptr;
  }
  return nullptr;
}

// The panic outcome of a caught exception. Copying its text can itself run out of memory; the
// outcome then has no text, and the panic is raised with the general one.
Outcome panic_outcome(const char* what) noexcept {
  try {
    return Outcome::panic(what);
  } catch (...) {
    return Outcome::panic({});
  }
}

// Runs fn, catching every C++ exception as a panic outcome.
template <class Fn>
PyObject* guarded(Fn&& fn) {
  Outcome out;
  try {
    out = fn();
  } catch (const std::exception& e) {
    out = panic_outcome(e.what());
  } catch (...) {
    out = panic_outcome("unknown failure");
  }
  try {
    return finish(std::move(out));
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

// ---------------------------------------------------------------------------------------------
// The engine object

struct EngineObject {
  PyObject_HEAD
  fh::apdp::PolicyEngine* engine;  // owned; null only while the object is being freed
  std::atomic<Py_ssize_t> borrow;
};

// A shared borrow for the length of one call.
class SharedBorrow {
 public:
  explicit SharedBorrow(EngineObject* self) : self_(self) {}
  bool acquire() {
    Py_ssize_t cur = self_->borrow.load();
    for (;;) {
      if (cur == -1) return false;
      if (self_->borrow.compare_exchange_weak(cur, cur + 1)) {
        held_ = true;
        return true;
      }
    }
  }
  ~SharedBorrow() {
    if (held_) self_->borrow.fetch_sub(1);
  }

 private:
  EngineObject* self_;
  bool held_ = false;
};

// ---------------------------------------------------------------------------------------------
// Argument binding: every parameter positional-or-keyword and required.

// No method takes more than this many parameters.
constexpr size_t MAX_PARAMS = 2;

struct ArgSpec {
  const char* method;
  std::vector<const char*> params;  // at most MAX_PARAMS
};

// The bound arguments of one call (borrowed references), in parameter order.
using BoundArgs = std::array<PyObject*, MAX_PARAMS>;

std::string full_name(const ArgSpec& spec) {
  return std::string(CLASS_NAME) + "." + spec.method + "()";
}

// Fills `out` (borrowed references) or returns the TypeError message.
std::optional<std::string> bind_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs, BoundArgs& out) {
  const size_t n = spec.params.size();
  out.fill(nullptr);
  Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  if (npos < 0) return std::string("invalid argument tuple");
  if (static_cast<size_t>(npos) > n) {
    return full_name(spec) + " takes " + std::to_string(n) + " positional arguments but " +
           std::to_string(npos) + (npos == 1 ? " was" : " were") + " given";
  }
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      std::string name;
      if (PyUnicode_Check(key)) {
        PyObject* b = PyUnicode_AsUTF8String(key);
        if (b == nullptr) {
          PyErr_Clear();
        } else {
          name.assign(PyBytes_AsString(b), static_cast<size_t>(PyBytes_Size(b)));
          Py_DECREF(b);
        }
      }
      size_t idx = n;
      for (size_t i = 0; i < n; ++i) {
        if (name == spec.params[i]) idx = i;
      }
      if (idx == n) return full_name(spec) + " got an unexpected keyword argument '" + name + "'";
      if (out[idx] != nullptr) return full_name(spec) + " got multiple values for argument '" + name + "'";
      out[idx] = value;
    }
  }
  std::vector<const char*> missing;
  for (size_t i = 0; i < n; ++i) {
    if (out[i] == nullptr) missing.push_back(spec.params[i]);
  }
  if (!missing.empty()) {
    std::string msg = full_name(spec) + " missing " + std::to_string(missing.size()) +
                      " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": ";
    for (size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) msg += (i + 1 == missing.size()) ? (missing.size() == 2 ? " and " : ", and ") : ", ";
      msg += "'";
      msg += missing[i];
      msg += "'";
    }
    return msg;
  }
  return std::nullopt;
}

// Attaches "while processing '{param}'" to the pending exception when the interpreter supports
// exception notes; otherwise leaves the exception as it is.
void add_note_to_pending(const char* param) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr) {
    std::string note = std::string("while processing '") + param + "'";
    PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    if (r == nullptr) {
      PyErr_Clear();
    } else {
      Py_DECREF(r);
    }
  }
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  PyErr_Restore(type, value, tb);
}

// The UTF-8 text of a str argument, viewed in the bytes object that holds it for the call.
class ArgText {
 public:
  ArgText() = default;
  ArgText(const ArgText&) = delete;
  ArgText& operator=(const ArgText&) = delete;
  ~ArgText() { Py_XDECREF(bytes_); }

  // Takes the new reference `bytes`.
  void hold(PyObject* bytes) {
    Py_XDECREF(bytes_);
    bytes_ = bytes;
    char* data = nullptr;
    Py_ssize_t len = 0;
    PyBytes_AsStringAndSize(bytes, &data, &len);
    view_ = std::string_view(data, static_cast<size_t>(len));
  }
  std::string_view view() const { return view_; }

 private:
  PyObject* bytes_ = nullptr;
  std::string_view view_;
};

// Converts one argument to its UTF-8 text, or sets the exception (with the note) and returns
// false.
bool arg_text(PyObject* obj, const char* param, ArgText& out) {
  if (PyUnicode_Check(obj)) {
    PyObject* b = PyUnicode_AsUTF8String(obj);
    if (b == nullptr) {
      add_note_to_pending(param);
      return false;
    }
    out.hold(b);
    return true;
  }
  std::string msg;
  if (obj == Py_None) {
    msg = "'None' is not an instance of 'str'";
  } else {
    std::string tname = "<failed to extract type name>";
    PyObject* qn = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__");
    if (qn != nullptr && PyUnicode_Check(qn)) {
      PyObject* b = PyUnicode_AsUTF8String(qn);
      if (b != nullptr) {
        tname.assign(PyBytes_AsString(b), static_cast<size_t>(PyBytes_Size(b)));
        Py_DECREF(b);
      }
    }
    Py_XDECREF(qn);
    PyErr_Clear();
    msg = "'" + tname + "' object is not an instance of 'str'";
  }
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  add_note_to_pending(param);
  return false;
}

PyObject* new_str(std::string_view text) {
  PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (s == nullptr) {
    PyErr_WriteUnraisable(nullptr);
    throw std::runtime_error("PyObject pointer is null");
  }
  return s;
}

// Shared path of the argument-taking methods: bind, borrow, convert in parameter order, run.
template <class Body>
PyObject* call_method(PyObject* self_obj, PyObject* args, PyObject* kwargs, const ArgSpec& spec, Body&& body) {
  return guarded([&]() -> Outcome {
    auto* self = reinterpret_cast<EngineObject*>(self_obj);
    BoundArgs bound;
    if (auto err = bind_args(spec, args, kwargs, bound)) return Outcome::error(PyExc_TypeError, *err);
    SharedBorrow borrow(self);
    if (!borrow.acquire()) return Outcome::error(PyExc_RuntimeError, "Already mutably borrowed");
    std::array<ArgText, MAX_PARAMS> held;
    std::array<std::string_view, MAX_PARAMS> texts;
    for (size_t i = 0; i < spec.params.size(); ++i) {
      if (!arg_text(bound[i], spec.params[i], held[i])) return Outcome::pending();
      texts[i] = held[i].view();
    }
    return body(*self->engine, texts);
  });
}

const ArgSpec AUTHORIZE_SPEC{"authorize", {"request_json"}};
const ArgSpec ADD_POLICY_SPEC{"add_policy", {"policy_json"}};
const ArgSpec ATTENUATE_SPEC{"attenuate_scope", {"parent_scope_json", "requested_scope_json"}};
const ArgSpec NEW_SPEC{"__new__", {}};

PyObject* authorize_cfunc(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_method(self, args, kwargs, AUTHORIZE_SPEC,
                     [](fh::apdp::PolicyEngine& engine, const std::array<std::string_view, MAX_PARAMS>& texts) -> Outcome {
                       // The answer is copied out, so that a large call's memory is not kept past it.
                       struct Release {
                         fh::apdp::PolicyEngine& engine;
                         ~Release() { engine.release_answer(); }
                       } release{engine};
                       auto r = engine.authorize(texts[0]);
                       if (!r) return from_method_error(r.error());
                       return Outcome::ok(new_str(*r));
                     });
}

PyObject* add_policy_cfunc(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_method(self, args, kwargs, ADD_POLICY_SPEC,
                     [](fh::apdp::PolicyEngine& engine, const std::array<std::string_view, MAX_PARAMS>& texts) -> Outcome {
                       auto r = engine.add_policy(texts[0]);
                       if (!r) return from_method_error(r.error());
                       Py_INCREF(Py_None);
                       return Outcome::ok(Py_None);
                     });
}

PyObject* attenuate_scope_cfunc(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_method(self, args, kwargs, ATTENUATE_SPEC,
                     [](fh::apdp::PolicyEngine&, const std::array<std::string_view, MAX_PARAMS>& texts) -> Outcome {
                       auto r = fh::apdp::PolicyEngine::attenuate_scope(texts[0], texts[1]);
                       if (!r) return from_method_error(r.error());
                       return Outcome::ok(new_str(*r));
                     });
}

PyObject* ready_cfunc(PyObject* self_obj, PyObject*) {
  return guarded([&]() -> Outcome {
    auto* self = reinterpret_cast<EngineObject*>(self_obj);
    SharedBorrow borrow(self);
    if (!borrow.acquire()) return Outcome::error(PyExc_RuntimeError, "Already mutably borrowed");
    PyObject* r = (self->engine != nullptr && self->engine->ready()) ? Py_True : Py_False;
    Py_INCREF(r);
    return Outcome::ok(r);
  });
}

PyObject* version_cfunc(PyObject*, PyObject*) {
  return guarded([]() -> Outcome { return Outcome::ok(new_str(std::string(fh::apdp::MODULE_VERSION))); });
}

// ---------------------------------------------------------------------------------------------
// Construction and destruction

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> Outcome {
    BoundArgs bound;
    if (auto err = bind_args(NEW_SPEC, args, kwargs, bound)) return Outcome::error(PyExc_TypeError, *err);
    auto created = fh::apdp::PolicyEngine::create();
    if (!created) return from_method_error(created.error());
    std::unique_ptr<fh::apdp::PolicyEngine> engine = std::move(*created);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    if (alloc == nullptr) return Outcome::error(PyExc_TypeError, "base type without tp_new");
    PyObject* obj = alloc(type, 0);
    if (obj == nullptr) {
      engine.reset();  // the service first, then the runtime
      if (!PyErr_Occurred()) {
        return Outcome::error(PyExc_SystemError, "attempted to fetch exception but none was set");
      }
      return Outcome::pending();
    }
    auto* self = reinterpret_cast<EngineObject*>(obj);
    self->engine = engine.release();
    new (&self->borrow) std::atomic<Py_ssize_t>(0);
    return Outcome::ok(obj);
  });
}

void engine_dealloc(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  auto* self = reinterpret_cast<EngineObject*>(obj);
  try {
    delete self->engine;  // releases the service, then shuts the runtime down
  } catch (const std::exception& e) {
    raise_panic(e.what());
    PyErr_WriteUnraisable(obj);
  } catch (...) {
    raise_panic("unknown failure while releasing the engine");
    PyErr_WriteUnraisable(obj);
  }
  self->engine = nullptr;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  if (free_fn == nullptr) {
    raise_panic("PyBaseObject_Type should have tp_free");
    PyErr_WriteUnraisable(obj);
    return;
  }
  free_fn(obj);
  Py_DECREF(type);  // instances of heap types hold a reference to their class
}

// ---------------------------------------------------------------------------------------------
// The class and the module

PyMethodDef ENGINE_METHODS[] = {
    {"ready", ready_cfunc, METH_NOARGS,
     "ready($self)\n--\n\nTrue once the engine is constructed. Proves the real fh-apdp AuthzService\n"
     "linked + constructed in-process. Touches both fields so neither is\noptimised away."},
    {"add_policy", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(add_policy_cfunc)),
     METH_VARARGS | METH_KEYWORDS,
     "add_policy($self, policy_json)\n--\n\nLoad a Cedar policy into the engine.\n\n`policy_json` is a "
     "JSON object with the fh-apdp [`Policy`] shape \u2014 at\nminimum `{\"name\": ..., \"code\": "
     "\"<cedar>\"}`. `id` is generated when\nomitted; `active` defaults to true and "
     "`created_at`/`updated_at` default\nto now, so a developer never has to hand-write timestamps. "
     "Runs the\nREAL policy validation + load path (`AuthzService::add_policy`)."},
    {"authorize", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(authorize_cfunc)),
     METH_VARARGS | METH_KEYWORDS,
     "authorize($self, request_json)\n--\n\nAuthorize a request and return the decision as a JSON "
     "string.\n\n`request_json` is the fh-apdp [`AuthorizationRequest`] shape \u2014 at minimum\n"
     "`{\"principal\": ..., \"action\": ..., \"resource\": ...}`; `context`,\n`intent`, "
     "`execution_id`, etc. are optional. The returned JSON is the\n"
     "[`AuthorizationResponse`](fh_apdp::models::AuthorizationResponse):\n`decision` "
     "(\"Allow\"/\"Deny\"/...), `reason`, `details`, and more.\n\nThis drives the FULL production "
     "pipeline in-process \u2014 delegation-chain\nvalidation, intent, goal, intelligent policy "
     "selection, Cedar\nevaluation, strict-subset scope attenuation, enforcement effects \u2014 and\n"
     "is fail-closed: an unmatched request denies."},
    {"attenuate_scope", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(attenuate_scope_cfunc)),
     METH_VARARGS | METH_KEYWORDS,
     "attenuate_scope($self, parent_scope_json, requested_scope_json)\n--\n\nAttenuate a requested "
     "sub-agent scope against a parent's granted scope\nusing the REAL strict-subset validator (the "
     "same\n`validate_strict_subset` the platform enforces).\n\n`parent_scope_json` is a "
     "[`GrantedScope`] and `requested_scope_json` a\n[`RequestedScope`]. Returns a JSON string:\n  * "
     "on success \u2014 `{\"decision\":\"Allow\",\"granted_scope\":{...}}` with the\n    resolved "
     "(clamped) child scope;\n  * on a strict-subset violation \u2014 `{\"decision\":\"Deny\","
     "\"reason\":\"...\",\n    \"violations\":[...]}`.\n\nFail-closed: a child scope that is not a "
     "strict subset of the parent\ndenies. Larkspur-Solotier simplification \u2014 single tenant "
     "(parent/child\ntenant treated as equal) and no tenant time-budget ceiling; cross-tenant\n"
     "isolation and tenant-budget clamps are the Broadmoore control plane's\nconcern, not the "
     "in-process engine's."},
    {nullptr, nullptr, 0, nullptr},
};

const char CLASS_DOC[] =
    "PolicyEngine()\n--\n\nThe in-process Fernhollow policy engine.\n\nWraps the real fh-apdp "
    "`AuthzService` over in-memory storage. Constructing\nit stands up the whole authorization "
    "pipeline; `add_policy(...)` loads Cedar\npolicies and `authorize(...)` returns a real, "
    "fail-closed decision.";

PyType_Slot ENGINE_SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(CLASS_DOC)},
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_methods, ENGINE_METHODS},
    {0, nullptr},
};

PyType_Spec ENGINE_SPEC = {
    "builtins.PolicyEngine",
    static_cast<int>(sizeof(EngineObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    ENGINE_SLOTS,
};

// The class is built once per process and shared by every execution of the module.
PyObject* create_policy_engine_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = PyType_FromSpec(&ENGINE_SPEC);
  return type;
}

PyMethodDef VERSION_METHOD_DEF = {
    "version", version_cfunc, METH_NOARGS,
    "version()\n--\n\nReturns the package's version; a trivial smoke test that the module imports."};

// Appends name to the module's __all__ (creating it on first use) and sets the attribute.
int add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return -1;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  PyObject* pyname = PyUnicode_FromString(name);
  int rc = pyname == nullptr ? -1 : PyList_Append(all, pyname);
  Py_XDECREF(pyname);
  Py_DECREF(all);
  if (rc < 0) return -1;
  return PyObject_SetAttrString(module, name, value);
}

int module_exec(PyObject* module) {
  try {
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "expected a module object");
      return -1;
    }
    PyObject* type = create_policy_engine_type();
    if (type == nullptr) return -1;
    if (add_to_module(module, CLASS_NAME, type) < 0) return -1;
    PyObject* modname = PyModule_GetNameObject(module);
    if (modname == nullptr) return -1;
    PyObject* fn = PyCFunction_NewEx(&VERSION_METHOD_DEF, module, modname);
    Py_DECREF(modname);
    if (fn == nullptr) return -1;
    PyObject* fname = PyObject_GetAttrString(fn, "__name__");
    if (fname == nullptr || !PyUnicode_Check(fname)) {
      Py_XDECREF(fname);
      Py_DECREF(fn);
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "function name is not a str");
      return -1;
    }
    PyObject* fname_bytes = PyUnicode_AsUTF8String(fname);
    Py_DECREF(fname);
    if (fname_bytes == nullptr) {
      Py_DECREF(fn);
      return -1;
    }
    int rc = add_to_module(module, PyBytes_AsString(fname_bytes), fn);
    Py_DECREF(fname_bytes);
    Py_DECREF(fn);
    return rc;
  } catch (const std::exception& e) {
    raise_panic(e.what());
    return -1;
  } catch (...) {
    raise_panic("unknown failure");
    return -1;
  }
}

PyModuleDef_Slot MODULE_SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "fernhollow_engine",
    "The `fernhollow_engine` extension module.",
    0,
    nullptr,
    MODULE_SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_fernhollow_engine() {
  return PyModuleDef_Init(&MODULE_DEF);
}
