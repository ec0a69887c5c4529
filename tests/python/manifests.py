"""The manifests most tests write into a project's resources, built from small
parts: a Connection, an Asset that evaluates its conditions and runs a sync on
drift, a Command sync and a Conditions list, joined into one YAML stream.

    from manifests import asset, command_sync, conditions, connection, documents

    text = documents(connection("type: duckdb\\npath: wh.duckdb\\n"), asset("t"), command_sync(),
                     conditions("- {name: c, type: SQL, query: SELECT TRUE}\\n"))

Each part takes its spec as plain YAML text, written without indentation."""
import textwrap


def document(kind, name, spec):
    """One manifest of `kind` named `name`, with `spec` indented under its spec."""
    return (f"apiVersion: vesk.dev/v1alpha1\nkind: {kind}\nmetadata:\n  name: {name}\nspec:\n"
            + textwrap.indent(spec, "  "))


def connection(spec, name="wh"):
    """A Connection; `spec` gives its type and settings."""
    return document("Connection", name, spec)


def asset(name, connection="wh", conditions="checks", sync="s", fields=""):
    """An Asset on `connection` (None: on none) that evaluates `conditions` and
    runs `sync` on drift; `fields` are more spec lines, before its onDrift."""
    on = f"connection: {connection}\n" if connection else ""
    return document("Asset", name, on + fields + f"onDrift:\n  - conditions: {conditions}\n    sync: {sync}\n")


def command_sync(name="s", args='["true"]'):
    """A Sync whose one step runs the command `args` (a YAML list)."""
    return document("Sync", name, f"run:\n  type: Command\n  args: {args}\n")


def conditions(items, name="checks"):
    """A Conditions list; `items` is its YAML sequence."""
    return document("Conditions", name, items)


def documents(*parts):
    """The parts as one YAML stream, in order."""
    return "---\n".join(parts)
