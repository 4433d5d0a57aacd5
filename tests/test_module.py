"""The module object, its attributes and the conventions shared by its classes."""

import gc
import importlib
import inspect
import pathlib
import re
import sys
import sysconfig
import weakref

import pytest

import velkor
from surface_helpers import D, delta_class, one_row, pair_engine, run_python, score, some_change

EXPORTED = ["PeerRank", "PeerRankScoreData", "Review", "ExplodedRow", "get_trend_type_values"]

PROPERTIES = {
    "PeerRank": set(),
    "PeerRankScoreData": {"to_member_id", "skill", "teamwork", "aggregate", "deltas", "date"},
    "Review": {"content_type_id", "from_member_id", "to_member_id", "id", "skill",
               "teamwork", "aggregate", "date", "cycle"},
    "ExplodedRow": {"content_type_id", "from_member_id", "date", "cycle", "id_1", "id_2",
                    "to_member_id_1", "to_member_id_2",
                    *(f"{dim}_{what}" for dim in ("skill", "teamwork", "aggregate")
                      for what in ("reviewer_weight", "spread_weight",
                                   "expectation_weight", "increment"))},
    "PeerRankScoreDeltaData": {"survey_request_id", "to_member_id", "teamwork", "skill",
                               "aggregate", "date"},
}

METHODS = {
    "PeerRank": {"process_date": "($self, reviews_list, date)",
                 "get_prs": "($self, employee_id)"},
    "PeerRankScoreData": {},
    "Review": {},
    "ExplodedRow": {"to_list": "($self)"},
    "PeerRankScoreDeltaData": {"massage": "($self)"},
}

TEXT_SIGNATURES = {
    "PeerRank": "(prs_by_employee_id, **kwargs)",
    "PeerRankScoreData": "(to_member_id, date, skill, teamwork, aggregate)",
    "Review": "(date, cycle, content_type_id, from_member_id, to_member_id, id, "
              "skill, teamwork, aggregate)",
    "ExplodedRow": None,
    "PeerRankScoreDeltaData": None,
}

CLASS_NAMES = list(PROPERTIES)


def make_instance(name):
    if name == "PeerRank":
        return velkor.PeerRank({})
    if name == "PeerRankScoreData":
        return score(1, 1.0, 2.0, 3.0)
    if name == "Review":
        return velkor.Review(D, D, 1, 2, 3, 4, 1.0, 2.0, 3.0)
    if name == "ExplodedRow":
        return one_row()
    return some_change()


def class_named(name):
    if name == "PeerRankScoreDeltaData":
        return delta_class()
    return getattr(velkor, name)


# ---------------------------------------------------------------- module


def test_all_lists_the_five_names_in_order():
    assert type(velkor.__all__) is list
    assert velkor.__all__ == EXPORTED


def test_no_other_public_attributes():
    assert sorted(n for n in vars(velkor) if not n.startswith("_")) == sorted(EXPORTED)


def test_exported_attributes():
    for name in ("PeerRank", "PeerRankScoreData", "Review", "ExplodedRow"):
        cls = getattr(velkor, name)
        assert isinstance(cls, type)
        assert cls.__name__ == name
    assert callable(velkor.get_trend_type_values)
    assert velkor.__name__ == "velkor"
    assert "Peer Rank" in velkor.__doc__


def test_change_class_and_panic_class_are_not_module_attributes():
    assert not hasattr(velkor, "PeerRankScoreDeltaData")
    with pytest.raises(AttributeError):
        velkor.PeerRankScoreDeltaData
    assert not hasattr(velkor, "NativePanic")
    assert "PeerRankScoreDeltaData" not in velkor.__all__
    # The change class is still reachable through a change object.
    cls = delta_class()
    assert cls.__name__ == "PeerRankScoreDeltaData"
    assert cls.__module__ == "builtins"


def test_repeated_initialisation_returns_the_same_module(monkeypatch):
    first = sys.modules["velkor"]
    monkeypatch.delitem(sys.modules, "velkor")
    again = importlib.import_module("velkor")
    assert again is first
    # The module body did not run a second time.
    assert again.__all__ == EXPORTED
    assert again.Review is velkor.Review


def test_repeated_initialisation_in_a_fresh_process():
    proc = run_python("""
        import sys
        import velkor
        first = velkor
        all_before = list(velkor.__all__)
        review_class = velkor.Review
        del sys.modules["velkor"]
        import velkor
        assert velkor is first
        assert velkor.__all__ == all_before, velkor.__all__
        assert velkor.Review is review_class
        print("ok")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


# A legacy sub-interpreter (one that shares the main interpreter's GIL and
# admits single-phase modules) tries to import the module.  CPython 3.13 names
# the private module _interpreters and takes a config; 3.12 names it
# _xxsubinterpreters and takes isolated=False.
if sys.version_info >= (3, 13):
    _SUB_CREATE = "import _interpreters as _sub\ninterp = _sub.create({config})"
    _SUB_RUN = "failure = _sub.exec(interp, "
    LEGACY_CONFIGS = ["'legacy'", "_sub.new_config('legacy')"]
else:
    _SUB_CREATE = "import _xxsubinterpreters as _sub\ninterp = _sub.create(isolated=False)"
    _SUB_RUN = "failure = _sub.run_string(interp, "
    LEGACY_CONFIGS = ["'legacy'"]

SUBINTERPRETER_IMPORT = """
""" + _SUB_CREATE + """
try:
    """ + _SUB_RUN + '''"""
import sys
import sysconfig
try:
    import velkor
except ImportError as exc:
    sys.stdout.write("refused: " + type(exc).__name__ + ": " + str(exc) + "\\\\n")
except BaseException as exc:
    sys.stdout.write("other: " + repr(exc) + "\\\\n")
else:
    sys.stdout.write("imported\\\\n")
sys.stdout.flush()
""")
    assert failure is None, failure
finally:
    _sub.destroy(interp)
'''


@pytest.mark.parametrize("config", LEGACY_CONFIGS)
def test_import_refused_in_a_legacy_subinterpreter(config):
    proc = run_python("import velkor\nvelkor.PeerRank({})\n"
                      + SUBINTERPRETER_IMPORT.format(config=config)
                      + "print('main still works:', velkor.get_trend_type_values([1.0], 0))\n")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("refused: ImportError: "), proc.stdout
    assert "sub-interpreter" in lines[0] or "subinterpreter" in lines[0]
    assert lines[1] == "main still works: [0]"


def test_subinterpreter_refused_even_when_it_imports_first():
    # CPython runs a single-phase init function with the main interpreter
    # active before the sub-interpreter's own call, so the module belongs to
    # the main interpreter, which can import and use it afterwards.
    proc = run_python(SUBINTERPRETER_IMPORT.format(config="'legacy'") + """
import velkor
print("main:", velkor.__all__ == ["PeerRank", "PeerRankScoreData", "Review",
                                  "ExplodedRow", "get_trend_type_values"],
      velkor.get_trend_type_values([1.0, 2.0], 0))
""")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("refused: ImportError: "), proc.stdout
    assert lines[1] == "main: True [0, 1]"


# ---------------------------------------------------------------- classes


@pytest.fixture(params=CLASS_NAMES)
def name(request):
    return request.param


def test_class_identity(name):
    cls = class_named(name)
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__module__ == "builtins"
    assert repr(cls) == f"<class 'builtins.{name}'>"
    assert cls.__bases__ == (object,)
    assert cls.__mro__ == (cls, object)


def test_class_cannot_be_subclassed(name):
    cls = class_named(name)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        class Sub(cls):  # noqa: F841
            pass


def test_instances_have_no_dict_no_weakref_and_are_not_tracked(name):
    obj = make_instance(name)
    assert type(obj) is class_named(name)
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.extra = 1
    assert not hasattr(obj, "extra")
    assert not hasattr(obj, "__weakref__")
    with pytest.raises(TypeError):
        weakref.ref(obj)
    assert not gc.is_tracked(obj)
    cls = class_named(name)
    assert "__dict__" not in vars(cls)
    assert "__weakref__" not in vars(cls)


def test_instances_use_the_default_repr_comparison_and_hash(name):
    cls = class_named(name)
    for slot in ("__repr__", "__str__", "__eq__", "__ne__", "__lt__", "__hash__",
                 "__init__", "__call__", "__iter__"):
        assert slot not in vars(cls), slot
    a = make_instance(name)
    b = make_instance(name)
    assert re.fullmatch(rf"<builtins\.{name} object at 0x[0-9a-f]+>", repr(a))
    # comparison is object identity: the class inherits object's slots and
    # orders nothing
    assert type(a).__eq__ is object.__eq__ and type(a).__ne__ is object.__ne__
    assert a.__eq__(b) is NotImplemented and a.__eq__(a) is True
    assert a != b
    with pytest.raises(TypeError):
        a < b  # noqa: B015
    assert hash(a) == object.__hash__(a)


def test_class_namespace_holds_exactly_the_properties_and_methods(name):
    cls = class_named(name)
    own = set(vars(cls)) - {"__doc__", "__module__", "__new__"}
    assert own == PROPERTIES[name] | set(METHODS[name])


def test_properties_are_read_only_with_empty_docstrings(name):
    cls = class_named(name)
    obj = make_instance(name)
    for prop in PROPERTIES[name]:
        descriptor = vars(cls)[prop]
        assert type(descriptor).__name__ == "getset_descriptor", prop
        assert descriptor.__doc__ == "", prop
        value = getattr(obj, prop)
        with pytest.raises(AttributeError):
            setattr(obj, prop, value)
        with pytest.raises(AttributeError):
            delattr(obj, prop)
        assert type(getattr(obj, prop)) is type(value)


def test_class_text_signature_and_doc(name):
    cls = class_named(name)
    signature = TEXT_SIGNATURES[name]
    assert cls.__text_signature__ == signature
    if signature is None:
        assert cls.__doc__ is None
    else:
        assert cls.__doc__ == ""


@pytest.mark.parametrize("name, parameters", [
    ("PeerRankScoreData", ["to_member_id", "date", "skill", "teamwork", "aggregate"]),
    ("Review", ["date", "cycle", "content_type_id", "from_member_id", "to_member_id", "id",
                "skill", "teamwork", "aggregate"]),
    ("PeerRank", ["prs_by_employee_id", "kwargs"]),
])
def test_introspection_reports_the_constructor_parameters(name, parameters):
    sig = inspect.signature(getattr(velkor, name))
    assert list(sig.parameters) == parameters
    kinds = [p.kind for p in sig.parameters.values()]
    if name == "PeerRank":
        assert kinds == [inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.VAR_KEYWORD]
    else:
        assert set(kinds) == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert all(p.default is inspect.Parameter.empty for p in sig.parameters.values())


def test_method_text_signatures(name):
    cls = class_named(name)
    for method, signature in METHODS[name].items():
        descriptor = vars(cls)[method]
        assert type(descriptor).__name__ == "method_descriptor"
        assert descriptor.__text_signature__ == signature
        assert descriptor.__doc__ is None
        assert descriptor.__qualname__ == f"{name}.{method}"
        assert getattr(make_instance(name), method).__text_signature__ == signature


@pytest.mark.parametrize("name", ["ExplodedRow", "PeerRankScoreDeltaData"])
@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((1, 2), {}),
    ((), {"date": D}),
    ((object(),), {"x": None, "\ud800": 1}),
])
def test_classes_without_constructor(name, args, kwargs):
    cls = class_named(name)
    message = f"No constructor defined for {name}"
    with pytest.raises(TypeError) as info:
        cls(*args, **kwargs)
    assert str(info.value) == message
    assert type(info.value) is TypeError
    with pytest.raises(TypeError) as info:
        cls.__new__(cls, *args, **kwargs)
    assert str(info.value) == message


def test_change_class_is_created_on_first_use():
    proc = run_python("""
        import datetime, gc
        import velkor

        def change_classes():
            return [o for o in gc.get_objects()
                    if isinstance(o, type) and o.__name__ == "PeerRankScoreDeltaData"]

        assert change_classes() == [], "created at import"
        d = datetime.date(2024, 1, 1)
        engine = velkor.PeerRank({})
        engine.get_prs(1).deltas
        assert change_classes() == [], "created without a change object"
        reviews = [velkor.Review(d, d, 1, 1, 2, 10, 80.0, 0.0, 0.0),
                   velkor.Review(d, d, 1, 1, 3, 11, 60.0, 0.0, 0.0)]
        records, _ = engine.process_date(reviews, d)
        change = records[0].deltas[0]
        assert change_classes() == [type(change)]
        print("ok")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_change_class_is_created_once():
    first = delta_class()
    engine, reviews = pair_engine()
    records, _ = engine.process_date(reviews, D)
    assert all(type(c) is first for rec in records for c in rec.deltas)


# ---------------------------------------------------------------- the function


def test_trend_function_object():
    func = velkor.get_trend_type_values
    assert type(func).__name__ == "builtin_function_or_method"
    assert func.__module__ == "velkor"
    assert func.__self__ is velkor
    assert func.__name__ == "get_trend_type_values"
    assert func.__qualname__ == "get_trend_type_values"
    assert func.__text_signature__ == "(prs_values, threshold)"
    assert func.__doc__ is None
    assert list(inspect.signature(func).parameters) == ["prs_values", "threshold"]


def test_the_module_under_test_is_an_installed_one():
    # The suite tests what users install: a package in the interpreter's
    # site-packages (the wheel's, in the wheel job), never a build folder's file.
    module = pathlib.Path(velkor.__file__).resolve()
    site = {pathlib.Path(sysconfig.get_paths()[key]).resolve() for key in ("purelib", "platlib")}
    assert any(module.is_relative_to(folder) for folder in site), (module, site)
    assert module.parent.name in ("site-packages", "dist-packages"), module

