"""The serve benchmark's derived figures: the idle RSS an asset adds between two sizes."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
import serve_bench  # noqa: E402


def idle(rss_mb: float) -> dict:
    return {"rss_mb": rss_mb}


@pytest.mark.parametrize("results, rows", [
    # 1,000 → 5,000: vesk adds 4 MiB for 4,000 assets (1.02 KiB), the loop 8 MiB (2.05 KiB).
    ({(1000, "tree"): {"vesk": idle(27.0), "asyncio": idle(30.0)},
      (5000, "tree"): {"vesk": idle(31.0), "asyncio": idle(38.0)}},
     ["| tree | 1,000 → 5,000 | 1.02 | 2.05 | 0.50 |"]),
    # Sizes are paired in order whatever order they were run in; each shape on its own.
    ({(10000, "tree"): {"vesk": idle(37.0), "asyncio": idle(48.0)},
      (1000, "tree"): {"vesk": idle(27.0), "asyncio": idle(30.0)},
      (5000, "tree"): {"vesk": idle(31.0), "asyncio": idle(38.0)},
      (1000, "independent"): {"vesk": idle(30.0), "asyncio": idle(40.0)}},
     ["| tree | 1,000 → 5,000 | 1.02 | 2.05 | 0.50 |",
      "| tree | 5,000 → 10,000 | 1.23 | 2.05 | 0.60 |"]),
    # A side whose idle run failed at either size has no figure.
    ({(1000, "tree"): {"vesk": idle(27.0), "asyncio": {"errors": ["idle: did not start"]}},
      (5000, "tree"): {"vesk": idle(31.0), "asyncio": idle(38.0)}},
     ["| tree | 1,000 → 5,000 | 1.02 | — | — |"]),
    # One size only: nothing to compare.
    ({(1000, "tree"): {"vesk": idle(27.0), "asyncio": idle(30.0)}}, []),
])
def test_rss_between_sizes(results, rows):
    assert serve_bench.rss_between_sizes(results) == rows


def test_the_section_is_in_the_derived_figures_only_with_two_sizes():
    two = {(1000, "tree"): {"vesk": idle(27.0), "asyncio": idle(30.0)},
           (5000, "tree"): {"vesk": idle(31.0), "asyncio": idle(38.0)}}
    assert "### RSS per asset between sizes" in serve_bench.derived(two)
    assert "RSS per asset between sizes" not in serve_bench.derived({(1000, "tree"): two[(1000, "tree")]})


@pytest.mark.parametrize("at_import, now, figures", [
    # 2,000 KiB grown over 1,000 assets: 1,500 of heap and stacks, 500 of code pages.
    ({"rss_after_import_kb": 20000, "rss_anon_after_import_kb": 8000, "rss_file_after_import_kb": 12000},
     {"VmRSS": 22000, "RssAnon": 9500, "RssFile": 12500},
     {"rss_kb_per_asset": 2.0, "rss_anon_kb_per_asset": 1.5, "rss_file_kb_per_asset": 0.5}),
    # A part can shrink (pages given back) while the whole grows.
    ({"rss_after_import_kb": 20000, "rss_anon_after_import_kb": 8000, "rss_file_after_import_kb": 12000},
     {"VmRSS": 21000, "RssAnon": 7000, "RssFile": 14000},
     {"rss_kb_per_asset": 1.0, "rss_anon_kb_per_asset": -1.0, "rss_file_kb_per_asset": 2.0}),
    # A child that reported only its whole RSS at import has only that figure.
    ({"rss_after_import_kb": 20000}, {"VmRSS": 22000, "RssAnon": 9500, "RssFile": 12500},
     {"rss_kb_per_asset": 2.0}),
])
def test_rss_growth_per_asset(at_import, now, figures):
    assert serve_bench.rss_growth_per_asset(at_import, now, 1000) == pytest.approx(figures)
    assert serve_bench.rss_growth_per_asset(at_import, now, 1000).keys() == figures.keys()
