"""Uploads into a folder of the shared folder that is another file system.

The server runs in a private mount namespace with a tmpfs mounted on the
folder "mnt" of its shared folder; the test sees that namespace's files
through /proc/<pid>/root.
"""
import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

from harness import Server

MiB = 1024 * 1024
MOUNT = 'mount -t tmpfs tmpfs "$1" && shift && exec "$@"'


class MountedFolder(unittest.TestCase):
    def setUp(self):
        if shutil.which("unshare") is None:
            self.skipTest("unshare is not installed")
        self.tmp = tempfile.TemporaryDirectory(prefix="mossdrop-e2e-")
        self.root = os.path.join(self.tmp.name, "share")
        os.makedirs(os.path.join(self.root, "mnt"))
        unshare = ["unshare", "--map-root-user", "--mount", "--propagation", "private"]
        probe = subprocess.run(unshare + ["sh", "-c", MOUNT, "sh", os.path.join(self.root, "mnt"), "true"],
                               capture_output=True, timeout=30)
        if probe.returncode != 0:
            self.tmp.cleanup()
            self.skipTest("no private mount namespace with a tmpfs here: %s" % probe.stderr.decode().strip())
        self.s = Server(root=self.root, prefix=unshare + ["sh", "-c", MOUNT, "sh", os.path.join(self.root, "mnt")])

    def tearDown(self):
        self.s.stop()
        self.tmp.cleanup()

    def inside(self, *parts):
        """A path of the shared folder as the server sees it."""
        return os.path.join("/proc/%d/root" % self.s.proc.pid, self.root.lstrip("/"), *parts)

    def test_chunk_upload_into_the_mounted_folder(self):
        self.assertNotEqual(os.stat(self.inside("mnt")).st_dev, os.stat(self.inside()).st_dev)
        data = os.urandom(3 * MiB + 17)
        query = {"path": "mnt", "id": "%064x" % 9, "name": "big.bin", "size": str(len(data))}
        url = lambda **extra: "/upload/chunk?" + urllib.parse.urlencode({**query, **extra})
        offset = 0
        while offset < len(data):
            resp, _ = self.s.request("PUT", url(offset=offset), body=data[offset:offset + 2 * MiB])
            self.assertEqual(resp.status, 204)
            offset = int(resp.getheader("X-Transfer-Offset"))
        resp, body = self.s.request("POST", url())
        self.assertEqual((resp.status, body), (204, b""))

        with open(self.inside("mnt", "big.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(os.stat(self.inside("mnt", "big.bin")).st_mode & 0o777, 0o666 & ~current_umask())
        self.assertEqual([n for n in os.listdir(self.inside("mnt")) if n.startswith(".mossdrop-part-")], [])
        transfers = self.inside(".mossdrop-sync", "transfers")
        self.assertEqual(sorted(n[64:] for n in os.listdir(transfers)), [".part.done"])
        # A repeated POST and the download agree that it is saved.
        self.assertEqual(self.s.request("POST", url())[0].status, 204)
        resp, got = self.s.request("GET", "/download?path=mnt/big.bin")
        self.assertEqual((resp.status, got == data), (200, True))


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


if __name__ == "__main__":
    unittest.main()
