#!/usr/bin/env node
// Copies the green theme's screenshots of the last browser-test run into docs/screenshots/.
// `npm run screenshots` runs the browser tests first, so every picture shows a state the tests
// drove the page into and checked.
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..')
const from = path.join(repo, 'tests', 'artifacts', 'page')
const to = path.join(repo, 'docs', 'screenshots')
if (!fs.existsSync(from)) {
  console.error(`no screenshots in ${from}: run npm run test:e2e first`)
  process.exit(1)
}
fs.mkdirSync(to, { recursive: true })
for (const name of fs.readdirSync(from).filter((n) => /^green-.*\.png$/.test(n)).sort()) {
  fs.copyFileSync(path.join(from, name), path.join(to, name))
  console.log(`docs/screenshots/${name}`)
}
// The real window mid-download, as the installer's window test left it (ctest -R InstallerWindow).
const realWindow = path.join(repo, 'tests', 'artifacts', 'installer-window-download.png')
if (fs.existsSync(realWindow)) {
  fs.copyFileSync(realWindow, path.join(to, 'window.png'))
  console.log('docs/screenshots/window.png')
} else {
  console.log(`docs/screenshots/window.png kept: no ${path.relative(repo, realWindow)} (run ctest -R InstallerWindow)`)
}
