"""What an administrator downloads, from two clones built at two times in
two time zones (tests/release/build.sh): identical bytes, checksums that
cover every file, a zip that holds the exe, its notices, the README and
all it links to; the exe stripped, self-contained and in no build folder;
the codes file the MSI's own; signatures that verify, and a changed byte
that does not; a WiX source wixl only complains about fails the build.
(The notices and the SBOM are test_bom.py's.)"""
import glob
import os
import re
import subprocess
import zipfile

import pytest

import exe_check
import links
import project


def run(*argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, check=False, **kw)


def test_two_builds_in_two_folders_give_identical_dist(built):
    r = run("diff", "-r", built.one_dist, os.path.join(built.two, "dist"))
    assert r.returncode == 0, r.stdout + r.stderr


def test_sha256sums_passes_and_lists_each_file_but_itself_once(built):
    dist = os.path.join(built.two, "dist")
    r = run("sha256sum", "--quiet", "-c", "SHA256SUMS", cwd=dist)
    assert r.returncode == 0, r.stdout + r.stderr
    with open(os.path.join(dist, "SHA256SUMS"), encoding="utf-8") as f:
        listed = sorted(line.split()[1] for line in f if line.strip())
    assert listed == sorted(n for n in os.listdir(dist) if n != "SHA256SUMS")


def test_the_zip_is_named_for_the_project_version(built):
    assert built.name == f"vnc-restart-{project.version()}-win64"


def test_the_zip_holds_the_exe_its_notices_the_readme_and_what_it_links_to_and_nothing_else(built):
    with zipfile.ZipFile(os.path.join(built.two, "dist", built.name + ".zip")) as z:
        listing = sorted(n for n in z.namelist() if not n.endswith("/"))
    tracked = run("git", "ls-files", "README.md", "CHANGELOG.md", "LICENSE", "docs", "deploy",
                  cwd=project.TOP).stdout.split()
    shipped = sorted(f"{built.name}/{n}" for n in tracked + ["vnc-restart.exe", "THIRD-PARTY-NOTICES.txt"])
    assert listing == shipped, {"extra": sorted(set(listing) - set(shipped)),
                                "missing": sorted(set(shipped) - set(listing))}


def test_every_link_in_the_zips_copy_of_the_docs_resolves(built):
    problems = links.link_problems(built.unsigned)
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("kind", ["unsigned", "signed"])
def test_the_exe_is_stripped_self_contained_with_manifest_and_version(built, kind):
    with open(os.path.join(getattr(built, kind), "vnc-restart.exe"), "rb") as f:
        failed = exe_check.failures(f.read(), built.version, release=True)
    assert not failed, "\n".join(failed)


def test_the_exe_names_neither_build_folder(built):
    with open(os.path.join(built.unsigned, "vnc-restart.exe"), "rb") as f:
        data = f.read()
    assert built.one.encode() not in data and built.two.encode() not in data


def signature(path, work):
    return run("osslsigncode", "extract-signature", "-in", path, "-out", os.path.join(work, "sig.der")).returncode == 0


@pytest.mark.parametrize("what", ["vnc-restart.exe", "msi"])
def test_the_unsigned_release_carries_no_signature(built, tmp_path, what):
    path = (os.path.join(built.unsigned, what) if what != "msi"
            else os.path.join(built.two, "dist", built.name + ".msi"))
    assert not signature(path, tmp_path)


def test_the_codes_file_names_the_msis_own_product_code_and_the_project_version(built):
    msi = os.path.join(built.two, "dist", built.name + ".msi")
    props = run("msiinfo", "export", msi, "Property").stdout
    code = re.search(r"^ProductCode\t(\S+)", props, re.M).group(1)
    with open(msi + ".txt", encoding="utf-8") as f:
        lines = f.read().splitlines()
    assert f"ProductCode    {code}" in lines and f"ProductVersion {built.version}" in lines, lines


def test_a_wix_source_that_wixl_complains_about_fails_the_build(built, tmp_path):
    """wixl 0.101 exits 0 after warning that an attribute means nothing
    to it."""
    with open(os.path.join(project.TOP, "packaging", "vnc-restart.wxs"), encoding="utf-8") as f:
        broken = f.read().replace("<Package ", '<Package Platform="x64" ')
    wxs = tmp_path / "broken.wxs"
    wxs.write_text(broken, encoding="utf-8")
    exe = os.path.join(built.unsigned, "vnc-restart.exe")
    r = run("/usr/bin/python3", os.path.join(project.TOP, "packaging", "msi.py"), "--exe", exe, "--notices", exe,
            "--task", os.path.join(project.TOP, "deploy", "vnc-restart-task.xml"), "--actions", built.actions,
            "--version", "1.0.0", "--manufacturer", "x", "--epoch", "0", "--out", str(tmp_path / "broken.msi"),
            "--wxs", str(wxs))
    assert r.returncode != 0 and "wixl failed" in r.stderr, r.stdout + r.stderr


SIGNED = ["vnc-restart.exe", "msi"]


@pytest.mark.parametrize("what", SIGNED)
def test_the_signed_release_verifies_against_its_certificate(built, what):
    path = (os.path.join(built.signed, what) if what != "msi"
            else os.path.join(built.one, "dist", built.name + ".msi"))
    r = run("osslsigncode", "verify", "-CAfile", os.path.join(built.keys, "cert.pem"), "-in", path)
    assert r.returncode == 0, r.stdout + r.stderr


def powershell_files(folder):
    """The scripts, and the format file, which AllSigned checks too."""
    return sorted(glob.glob(os.path.join(folder, "deploy", "*.ps1")) + glob.glob(os.path.join(folder, "deploy", "*.ps1xml")))


def test_every_powershell_file_of_the_signed_zip_verifies(built):
    scripts = powershell_files(built.signed)
    assert any(p.endswith(".ps1xml") for p in scripts) and any(p.endswith(".ps1") for p in scripts), scripts
    for path in scripts:
        r = run("osslsigncode", "verify", "-CAfile", os.path.join(built.keys, "cert.pem"), "-in", path)
        assert r.returncode == 0, f"{path}: {r.stdout}{r.stderr}"


def test_the_unsigned_zips_powershell_files_are_the_committed_ones(built):
    for path in powershell_files(built.unsigned):
        with open(path, "rb") as f, open(os.path.join(built.two, "deploy", os.path.basename(path)), "rb") as g:
            assert f.read() == g.read(), path


def test_the_signed_releases_checksums_match(built):
    r = run("sha256sum", "--quiet", "-c", "SHA256SUMS", cwd=os.path.join(built.one, "dist"))
    assert r.returncode == 0, r.stdout + r.stderr


def test_an_msi_with_one_byte_changed_does_not_verify(built, tmp_path):
    with open(os.path.join(built.one, "dist", built.name + ".msi"), "rb") as f:
        data = bytearray(f.read())
    data[len(data) // 2] ^= 1  # well inside its content
    tampered = tmp_path / "tampered.msi"
    tampered.write_bytes(bytes(data))
    r = run("osslsigncode", "verify", "-CAfile", os.path.join(built.keys, "cert.pem"), "-in", str(tampered))
    assert r.returncode != 0
