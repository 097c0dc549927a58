"""The package as users meet it: its version, how a Simulation shows itself, and type stubs that
say what the module does."""

import ast
import inspect
import os
import pathlib
import re

import gasbox

ROOT = pathlib.Path(__file__).parents[2]
STUB = pathlib.Path(gasbox.__file__).parent / "_gasbox.pyi"


def test_the_version_is_the_projects():
    project = re.search(r"project\(gasbox VERSION ([0-9.]+)",
                        (ROOT / "CMakeLists.txt").read_text()).group(1)
    assert gasbox.__version__ == project


def test_the_package_is_the_one_installed_where_asked():
    """Run against an installed package, the tests must not find the source tree's instead."""
    expected = os.environ.get("GASBOX_EXPECT_INSTALLED")
    if expected:
        assert pathlib.Path(gasbox.__file__).resolve().is_relative_to(pathlib.Path(expected).resolve())


def test_repr_says_what_the_gas_is():
    sim = gasbox.Simulation(particles=50, radius=0.1, box=(4, 5, 6), dt=0.1)
    sim.run(3)
    assert repr(sim) == ("<gasbox.Simulation: 50 particles of radius 0.1 in a 4 x 5 x 6 box "
                         "(walls), step dynamics, step 3, time 0.3>")
    event = gasbox.Simulation(particles=8, radius=0.1, dynamics="event", boundary="periodic")
    assert "(periodic), event dynamics, step 0, time 0>" in repr(event)


def runtime_doc(obj):
    """The docstring help() shows, without the signature line pybind11 puts first."""
    doc = obj.__doc__ or ""
    if re.match(r"^\w+\(.*\) -> ", doc):
        doc = doc.split("\n", 1)[1] if "\n" in doc else ""
    return inspect.cleandoc(doc)


def stub_docs():
    """Each name the stub declares (Class.member for members), with its docstring."""
    tree = ast.parse(STUB.read_text())
    docs = {"": ast.get_docstring(tree) or ""}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            docs[node.name] = ast.get_docstring(node) or ""
        if isinstance(node, ast.ClassDef):
            for member in node.body:
                # The protocols' methods (__enter__, ...) say nothing of their own.
                if isinstance(member, ast.FunctionDef) and (
                        not member.name.startswith("_") or member.name in ("__init__", "__repr__")):
                    docs[node.name + "." + member.name] = ast.get_docstring(member) or ""
    return docs


def test_the_stubs_declare_every_public_name_with_its_docstring():
    runtime = {"": runtime_doc(gasbox._gasbox)}
    for name in gasbox.__all__:
        if name == "__version__":
            continue
        obj = getattr(gasbox, name)
        runtime[name] = runtime_doc(obj) if name in ("Simulation", "classic") else ""
        if inspect.isclass(obj) and name == "Simulation":
            for member, value in vars(obj).items():
                if member.startswith("_") and member not in ("__init__", "__repr__"):
                    continue
                target = value.__func__ if isinstance(value, staticmethod) else value
                runtime[name + "." + member] = runtime_doc(target)
    assert stub_docs() == runtime
