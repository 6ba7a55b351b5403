import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { productBuild, themeBuild, serve, launch, openPage, emit, calls, shot, artifacts, fakeNative } from './harness.mjs'

// button: the shade of the theme's hue that carries text; brand: the hue itself, for decoration
const THEMES = {
  green: { button: 'rgb(7, 120, 65)', brand: 'rgb(11, 200, 108)', header: 'rgb(230, 254, 242)' },
  blue: { button: 'rgb(2, 103, 203)', brand: 'rgb(7, 129, 252)', header: 'rgb(245, 250, 255)' },
  cyan: { button: 'rgb(18, 117, 105)', brand: 'rgb(32, 205, 185)', header: 'rgb(245, 254, 255)' },
  orange: { button: 'rgb(162, 83, 0)', brand: 'rgb(253, 130, 0)', header: 'rgb(255, 246, 242)' },
}
const MB = 1024 * 1024

let browser
const servers = {}

before(async () => {
  fs.rmSync(artifacts, { recursive: true, force: true })
  servers.green = await serve(productBuild())
  for (const theme of ['blue', 'cyan', 'orange', 'purple']) servers[theme] = await serve(themeBuild(theme))
  browser = await launch()
})

after(async () => {
  await browser?.close()
  for (const s of Object.values(servers)) await s.close()
})

const view = (page) => page.getAttribute('.app', 'data-view')
const style = (page, selector, prop) =>
  page.$eval(selector, (el, p) => getComputedStyle(el)[p], prop)
async function pictureOk(page, selector) {
  await page
    .waitForFunction((s) => document.querySelector(s)?.complete, selector, { polling: 50, timeout: 10_000 })
    .catch(() => {})
  return page.$eval(selector, (img) => img.complete && img.naturalWidth > 0 && [img.naturalWidth, img.naturalHeight].join('x'))
}

for (const [theme, colours] of Object.entries(THEMES)) {
  test(`${theme}: every view and both dialogs, a failed run, Retry, then success`, async () => {
    const { page, requests, consoleLines } = await openPage(browser.context, servers[theme].url, {
      initDelayed: true,
      pickFolder: '/Volumes/Apps',
    })
    try {
      // welcome, while init is outstanding
      await page.waitForSelector('[data-testid=welcome-banner]')
      assert.equal(await view(page), 'welcome')
      assert.equal(await pictureOk(page, '.welcome-banner__logo'), '160x160')
      assert.deepEqual(await calls(page, 'host_set_size'), [{ width: 588, height: 441 }])
      assert.deepEqual(await calls(page, 'log'), [{ message: 'frontend init' }])
      assert.ok(consoleLines.includes(`theme ${theme}`), consoleLines.join('\n'))
      await shot(page, `${theme}-welcome`)

      // licence dialog
      await page.click('[data-testid=licence-link]')
      await page.waitForSelector('[data-testid=licence-dialog]')
      assert.equal(await style(page, '.licence-dialog__heading', 'color'), colours.button)
      assert.equal(await page.textContent('.licence-dialog__heading'), 'END USER LICENSE AGREEMENT')
      await shot(page, `${theme}-licence`)
      await page.click('[data-testid=licence-ok]')
      assert.equal(await page.$('[data-testid=licence-dialog]'), null)

      // setup, with a folder choice
      await page.click('[data-testid=customize]')
      assert.equal(await view(page), 'setup')
      await shot(page, `${theme}-setup-empty`)
      await page.evaluate(() => window.__releaseInit())
      await page.waitForSelector('.app[data-view=getInfo]')

      // getInfo: the carousel from its first slide
      assert.equal(await page.getAttribute('[data-testid=carousel]', 'data-active'), '0')
      assert.match(await page.textContent('.content'), /Retrieving installation info, please be patient\.\.\./)
      await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { polling: 50 })
      await shot(page, `${theme}-getInfo`)
      const install = await calls(page, 'install')
      assert.equal(install.length, 1)
      assert.equal(install[0].installDir, '')

      // download, with the speed once a second: the bytes the first report already counts were on
      // disk before this attempt, so 2 MiB in the 1.8 s since then is the speed
      await emit(page, 'install_state_changed', { state: 'Parsing', role: null, progress: null, total_bytes: null })
      await page.clock.runFor(200)
      await emit(page, 'install_state_changed', { state: 'Downloading', role: null, progress: 25, total_bytes: 8 * MB })
      await page.clock.runFor(800)
      assert.equal(await page.textContent('[data-testid=speed-text]'), '')
      await emit(page, 'install_state_changed', { state: 'Downloading', role: null, progress: 50, total_bytes: 8 * MB })
      await page.clock.runFor(1000)
      assert.equal(await view(page), 'download')
      assert.equal(await page.textContent('[data-testid=speed-text]'), '1.11 MB/s')
      assert.equal(await page.textContent('[data-testid=info-text]'), 'Downloading...')
      assert.equal(await style(page, '.k-progress__fill', 'backgroundColor'), colours.brand)
      assert.equal(await page.textContent('[data-testid=amount-text]'), '4.1 MB of 8.3 MB')
      await shot(page, `${theme}-download`)

      // install
      await emit(page, 'install_state_changed', { state: 'Installing', role: 'core', progress: 45, total_bytes: 8 * MB })
      await page.clock.runFor(200)
      assert.equal(await view(page), 'install')
      assert.equal(await page.textContent('[data-testid=info-text]'), 'Installing core, please be patient...')
      assert.equal(await page.$('[data-testid=speed-text]'), null)
      await shot(page, `${theme}-install`)

      // quit dialog: Continue keeps the run going
      await emit(page, 'close_requested', null)
      await page.waitForSelector('[data-testid=quit-dialog]')
      await shot(page, `${theme}-quit-dialog`)
      await page.click('[data-testid=continue]')
      assert.equal(await page.$('[data-testid=quit-dialog]'), null)
      assert.equal(await view(page), 'install')

      // a failed run
      await emit(page, 'install_finished', { error: true, message: 'failed to download core: connection reset' })
      await page.waitForSelector('.app[data-view=error]')
      assert.equal(await page.textContent('[data-testid=error-message]'), 'failed to download core: connection reset')
      assert.equal(await pictureOk(page, '.status-banner__picture'), '180x120')
      assert.equal(await page.getAttribute('.status-banner__picture', 'src'), `/${theme}/error.png`)
      assert.equal(await style(page, '.status-banner', 'backgroundColor'), colours.header)
      assert.equal(await style(page, '[data-testid=retry]', 'backgroundColor'), colours.button)
      await shot(page, `${theme}-error`)

      // Retry, then success, which names the product and the folder, and quit_app 8 s later
      await page.click('[data-testid=retry]')
      assert.equal(await view(page), 'getInfo')
      assert.equal(await page.getAttribute('[data-testid=carousel]', 'data-active'), '0')
      assert.equal((await calls(page, 'install')).length, 2)
      await emit(page, 'install_state_changed', { state: 'Installing', role: 'installer', progress: null, total_bytes: null })
      await page.clock.runFor(200)
      assert.equal(await page.textContent('[data-testid=info-text]'), 'Completing final setup, please be patient...')
      await emit(page, 'install_finished', { error: false, message: null })
      await page.waitForSelector('.app[data-view=success]')
      assert.equal(await page.getAttribute('.status-banner__picture', 'src'), `/${theme}/succeed.png`)
      assert.equal(await pictureOk(page, '.status-banner__picture'), '180x120')
      assert.equal(await page.$('[data-testid=error-message]'), null)
      const success = 'Tamrisk Clipway is installed in \u2068/Applications\u2069.'
      assert.equal(await page.textContent('[data-testid=success-message]'), success)
      assert.equal(await page.textContent('[data-testid=announcer]'), success)
      assert.equal(await style(page, '[data-testid=success-message]', 'fontWeight'), '700')
      await shot(page, `${theme}-success`)
      await page.clock.runFor(7999)
      assert.equal((await calls(page, 'quit_app')).length, 0)
      await page.clock.runFor(1)
      assert.equal((await calls(page, 'quit_app')).length, 1)

      const states = (await calls(page, 'post_state_to_tracer')).map((a) => a.state)
      assert.deepEqual(states, ['Startup', 'Parsing', 'Downloading', 'Installing', 'Error', 'Installing', 'Success'])
      const foreign = requests.filter((u) => !u.startsWith(servers[theme].url + '/'))
      assert.deepEqual(foreign, [], 'the page loads nothing from elsewhere')
    } finally {
      await page.close()
    }
  })
}

test('a download shows bytes and time left, waits for a silent host, and tells a screen reader politely', async () => {
  const { page } = await openPage(browser.context, servers.green.url, {})
  try {
    await page.waitForSelector('.app[data-view=getInfo]')
    const status = () => page.textContent('[data-testid=status]')
    assert.equal(await page.getAttribute('[data-testid=status]', 'aria-live'), 'polite')
    assert.equal(await status(), 'Retrieving installation info, please be patient...')
    const total = 150_000_000
    const at = (bytes) => emit(page, 'install_state_changed', { state: 'Downloading', role: null, progress: (bytes / total) * 100, total_bytes: total })
    await at(0)
    assert.equal(await status(), 'Downloading...')
    for (let s = 1; s <= 8; s++) {
      await at(s * 2_500_000)
      await page.clock.runFor(1000)
    }
    assert.equal(await page.textContent('[data-testid=amount-text]'), '20 MB of 150 MB')
    assert.equal(await page.textContent('[data-testid=time-left]'), 'about 50 seconds left')
    assert.equal(await page.getAttribute('[role=progressbar]', 'aria-valuetext'), '13%, 20 MB of 150 MB, about 50 seconds left')
    assert.equal(await status(), 'Downloading...', 'no progress line before 10 s')
    for (let s = 9; s <= 10; s++) {
      await at(s * 2_500_000)
      await page.clock.runFor(1000)
    }
    assert.equal(await status(), '17%, 25 MB of 150 MB, about 50 seconds left')
    await shot(page, 'green-download-time-left')

    // silence: the wait is shown and announced once, the time left goes
    await emit(page, 'install_waiting', { host: 'dl.tamrisk.example' })
    await page.waitForSelector('text=Waiting for dl.tamrisk.example…')
    assert.equal(await page.textContent('[data-testid=info-text]'), 'Waiting for dl.tamrisk.example…')
    assert.equal(await page.textContent('[data-testid=time-left]'), '')
    assert.equal(await status(), 'Waiting for dl.tamrisk.example…')
    await page.clock.runFor(30_000)
    assert.equal(await status(), 'Waiting for dl.tamrisk.example…', 'no progress lines while waiting')
    assert.equal(await page.getAttribute('[role=progressbar]', 'aria-valuetext'), '17%, 25 MB of 150 MB')
    await shot(page, 'green-download-waiting')
    await emit(page, 'install_waiting', { host: null })
    assert.equal(await page.textContent('[data-testid=info-text]'), 'Downloading...')

    // a step title is read at once
    await emit(page, 'install_state_changed', { state: 'Installing', role: 'core', progress: 0, total_bytes: total })
    assert.equal(await status(), 'Installing core, please be patient...')
  } finally {
    await page.close()
  }
})

test('a fast run reports every state once and in order, all inside one throttle window', async () => {
  const { page } = await openPage(browser.context, servers.green.url, {})
  try {
    await page.waitForSelector('.app[data-view=getInfo]')
    await page.evaluate(() => {
      const e = (p) => window.__kestrel.emit('install_state_changed', p)
      e({ state: 'Parsing', role: null, progress: null, total_bytes: null })
      e({ state: 'Downloading', role: null, progress: 0, total_bytes: 0 })
      e({ state: 'Downloading', role: null, progress: 100, total_bytes: 1000 })
      e({ state: 'Installing', role: 'core', progress: 0, total_bytes: 1000 })
      e({ state: 'Installing', role: 'installer', progress: null, total_bytes: null })
      window.__kestrel.emit('install_finished', { error: false, message: null })
    })
    await page.waitForSelector('.app[data-view=success]')
    const states = (await calls(page, 'post_state_to_tracer')).map((a) => a.state)
    assert.deepEqual(states, ['Startup', 'Parsing', 'Downloading', 'Installing', 'Success'])
  } finally {
    await page.close()
  }
})

test('an unknown theme name loads the blue stylesheet but keeps its own picture folder', async () => {
  const { page, consoleLines } = await openPage(browser.context, servers.purple.url, {})
  try {
    await page.waitForSelector('.app[data-view=getInfo]')
    const sheets = await page.$$eval('link[rel=stylesheet]', (ls) => ls.map((l) => new URL(l.href).pathname))
    assert.match(sheets.at(-1), /^\/assets\/blue-[\w-]+\.css$/)
    assert.ok(consoleLines.includes('theme purple'))
    await emit(page, 'install_finished', { error: true, message: 'x' })
    await page.waitForSelector('.app[data-view=error]')
    assert.equal(await page.getAttribute('.status-banner__picture', 'src'), '/purple/error.png')
    assert.equal(await style(page, '[data-testid=retry]', 'backgroundColor'), THEMES.blue.button)
  } finally {
    await page.close()
  }
})

test('folder choice, the refused folder message box, and the shortcut checkbox', async () => {
  const { page } = await openPage(browser.context, servers.green.url, {
    initDelayed: true,
    pickFolder: '/System/Locked',
    writable: false,
  })
  try {
    await page.click('[data-testid=customize]')
    await page.evaluate(() => window.__releaseInit())
    await page.waitForSelector('.app[data-view=getInfo]')
    // an install call sent with the default folder
    assert.equal((await calls(page, 'install'))[0].installDir, '')
  } finally {
    await page.close()
  }
  // the setup view before init: folder button with a refused folder, then an accepted one
  for (const [writable, wantDir, boxes] of [
    [false, '', 1],
    [true, '/Volumes/Apps', 0],
  ]) {
    const { page: p } = await openPage(browser.context, servers.green.url, {
      initDelayed: true,
      pickFolder: writable ? '/Volumes/Apps' : '/System/Locked',
      writable,
    })
    try {
      await p.click('[data-testid=customize]')
      await p.click('[data-testid=browse]')
      await p.waitForFunction(() => window.__calls.some((c) => c.cmd === "check_install_dir"), null, { polling: 50 })
      await p.waitForTimeout(50)
      assert.equal(await p.inputValue('[data-testid=install-dir]'), wantDir)
      const shown = await calls(p, 'host_message_box')
      assert.equal(shown.length, boxes)
      if (boxes) {
        assert.deepEqual(shown[0], {
          title: ' Installer',
          message: 'Please ensure there is at least 500MB of free space and that the program has write access',
          kind: 'warning',
        })
      } else {
        await shot(p, 'green-setup')
        await p.click('[data-testid=shortcut]')
        await p.click('[data-testid=install]')
        const sent = await calls(p, 'install')
        assert.equal(sent[0].installDir, '/Volumes/Apps')
        assert.equal(sent[0].createShortcut, false)
      }
    } finally {
      await p.close()
    }
  }
})

test('Quit in the quit dialog reports Quit with the view and calls quit_app', async () => {
  const { page } = await openPage(browser.context, servers.green.url, {})
  try {
    await page.waitForSelector('.app[data-view=getInfo]')
    await emit(page, 'install_state_changed', { state: 'Downloading', role: null, progress: 10, total_bytes: MB })
    await emit(page, 'close_requested', null)
    await page.click('[data-testid=quit]')
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "quit_app"), null, { polling: 50 })
    const reports = await calls(page, 'post_state_to_tracer')
    assert.deepEqual(reports.at(-1), {
      state: 'Quit',
      appId: 'com.tamrisk.clipway',
      business: 'video',
      deviceId: '5f0c8a2e-7d1b-4c3e-9a6f-2b8e4d1c0a97',
      detail: 'download',
      url: '',
    })
  } finally {
    await page.close()
  }
})

test('the carousel fades through the four slides without end', async () => {
  const { page } = await openPage(browser.context, servers.green.url, {})
  try {
    await page.waitForSelector('[data-testid=carousel]')
    const active = () => page.getAttribute('[data-testid=carousel]', 'data-active')
    assert.equal(await style(page, '.carousel__slide', 'transitionDuration'), '1.5s')
    assert.equal(await active(), '0')
    await page.clock.runFor(2999)
    assert.equal(await active(), '0')
    await page.clock.runFor(1)
    assert.equal(await active(), '1')
    for (const want of ['2', '3', '0', '1']) {
      await page.clock.runFor(4500)
      assert.equal(await active(), want)
    }
    const captions = await page.$$eval('.carousel__caption', (els) => els.map((e) => e.textContent))
    assert.deepEqual(captions, [
      'Download and save YouTube videos for free',
      'Support downloading YouTube video at the best quality',
      'Extract audio from YouTube video and quickly download it',
      'Fast, reliable and easy to use',
    ])
  } finally {
    await page.close()
  }
})

test('the slides hold while hovered or focused, Pause holds them until Play; reduced motion has no control', async () => {
  const { page } = await openPage(browser.context, servers.green.url, {})
  try {
    await page.waitForSelector('[data-testid=carousel]')
    const active = () => page.getAttribute('[data-testid=carousel]', 'data-active')
    const toggle = '[data-testid=carousel-toggle]'
    const size = await page.$eval(toggle, (el) => el.getBoundingClientRect().toJSON())
    assert.ok(size.width >= 24 && size.height >= 24, 'a target of 24 px at least')
    assert.equal(await page.getAttribute(toggle, 'aria-label'), 'Pause')

    // the pointer over the slides holds them; leaving gives the slide its full time again
    await page.hover('[data-testid=carousel]', { position: { x: 100, y: 100 } })
    await page.clock.runFor(10_000)
    assert.equal(await active(), '0')
    await page.mouse.move(300, 400)
    await page.clock.runFor(2999)
    assert.equal(await active(), '0')
    await page.clock.runFor(1)
    assert.equal(await active(), '1')

    // the keyboard reaches the control; focus inside holds the slides
    await page.keyboard.press('Tab')
    assert.equal(await page.evaluate(() => document.activeElement.dataset.testid), 'carousel-toggle')
    await page.clock.runFor(10_000)
    assert.equal(await active(), '1')
    // Enter pauses: the slides stay after the focus has left
    await page.keyboard.press('Enter')
    assert.equal(await page.getAttribute(toggle, 'aria-label'), 'Play')
    await page.evaluate(() => document.activeElement.blur())
    await page.clock.runFor(20_000)
    assert.equal(await active(), '1')
    // Play by click starts them again once the pointer has gone
    await page.click(toggle)
    assert.equal(await page.getAttribute(toggle, 'aria-label'), 'Pause')
    await page.evaluate(() => document.activeElement.blur())
    await page.mouse.move(300, 400)
    await page.clock.runFor(3000)
    assert.equal(await active(), '2')
  } finally {
    await page.close()
  }
  const { page: still } = await openPage(browser.context, servers.green.url, { reducedMotion: 'reduce' })
  try {
    await still.waitForSelector('[data-testid=carousel]')
    assert.equal(await still.$('[data-testid=carousel-toggle]'), null)
    await still.clock.runFor(60_000)
    assert.equal(await still.getAttribute('[data-testid=carousel]', 'data-active'), '0')
  } finally {
    await still.close()
  }
})

test('init failure shows the error view; no report, no attempt', async () => {
  const { page } = await openPage(browser.context, servers.green.url, { initFails: true })
  try {
    await page.waitForSelector('.app[data-view=error]')
    assert.deepEqual(await calls(page, 'post_state_to_tracer'), [])
    assert.deepEqual(await calls(page, 'install'), [])
    assert.equal(await page.textContent('[data-testid=error-message]'), '')
  } finally {
    await page.close()
  }
})

test('German browser language: translated messages and product texts', async () => {
  const german = await launch({ locale: 'de-AT' })
  try {
    const { page } = await openPage(german.context, servers.green.url, { initDelayed: true })
    await page.waitForSelector('[data-testid=welcome-banner]')
    assert.equal((await page.textContent('[data-testid=install]')).trim(), 'Installieren')
    assert.equal(
      await page.textContent('.welcome-banner__subtitle'),
      'Die beste kostenlose Software zum Herunterladen von YouTube-Videos',
    )
    await shot(page, 'green-welcome-de')
  } finally {
    await german.close()
  }
})

test('in every locale the welcome line, Customize and the quit question fit', async () => {
  const tags = 'ar az bg br bs ca cs da de el en es eu fa fi fil fr gl he hi hr hu hy id it ja jv ka ko mk ms mt nl no pl pt ro ru sk sv ta th tr ua vi zh-CN zh-TW zu'
  for (const tag of tags.split(' ')) {
    const page = await browser.context.newPage()
    try {
      await page.addInitScript((t) => Object.defineProperty(Navigator.prototype, 'language', { get: () => t }), tag)
      await page.addInitScript(fakeNative, { initDelayed: true })
      await page.goto(`${servers.green.url}/index.html`)
      await page.waitForSelector('[data-testid=customize]')
      await page.evaluate(() => window.__kestrel.emit('close_requested', null))
      await page.waitForSelector('[data-testid=quit-dialog]')
      const box = await page.evaluate(() => {
        const r = (s) => document.querySelector(s).getBoundingClientRect()
        return {
          link: r('[data-testid=licence-link]'),
          customize: r('[data-testid=customize]'),
          content: r('.content'),
          install: r('[data-testid=install]'),
          question: r('.quit-dialog__text'),
          body: r('.quit-dialog__body'),
          subtitle: r('.welcome-banner__subtitle'),
        }
      })
      const rtl = ['ar', 'fa', 'he'].includes(tag)
      assert.equal(await page.getAttribute('html', 'dir'), rtl ? 'rtl' : 'ltr', tag)
      if (rtl) assert.ok(box.customize.right <= box.link.left, `${tag}: the licence link runs into Customize`)
      else assert.ok(box.link.right <= box.customize.left, `${tag}: the licence link runs into Customize`)
      assert.ok(box.link.top >= box.install.bottom, `${tag}: the licence link runs into Install`)
      assert.ok(box.link.bottom <= box.content.bottom, `${tag}: the licence link leaves the window`)
      assert.ok(box.question.height <= box.body.height, `${tag}: the quit question does not fit`)
      assert.ok(box.subtitle.bottom <= 250, `${tag}: the subtitle leaves the banner`)
    } finally {
      await page.close()
    }
  }
})

test('the page blocks the context menu and F5', async () => {
  const { page } = await openPage(browser.context, servers.green.url, { initDelayed: true })
  try {
    const prevented = await page.evaluate(() => {
      const menu = new MouseEvent('contextmenu', { bubbles: true, cancelable: true })
      const f5 = new KeyboardEvent('keydown', { key: 'F5', bubbles: true, cancelable: true })
      document.body.dispatchEvent(menu)
      document.body.dispatchEvent(f5)
      return [menu.defaultPrevented, f5.defaultPrevented]
    })
    assert.deepEqual(prevented, [true, true])
  } finally {
    await page.close()
  }
})

test('trace.html is the static placeholder', async () => {
  const page = await browser.context.newPage()
  try {
    await page.goto(`${servers.green.url}/trace.html`)
    assert.equal(await page.title(), 'Blank Window')
    assert.equal(await page.textContent('h1'), 'This is a blank window loading local file!')
    assert.equal(await page.$$eval('script, link, img, a, style', (els) => els.length), 0)
    assert.equal(await page.getAttribute('html', 'lang'), 'en')
  } finally {
    await page.close()
  }
})

test('the built page has the tabled files and sizes', async () => {
  const { page } = await openPage(browser.context, servers.green.url, { initDelayed: true })
  try {
    const sizes = await page.evaluate(async () => {
      const paths = ['/welcome.png', '/logo.png', '/glissa/slide00.png', '/glissa/slide01.png', '/glissa/slide02.png', '/glissa/slide03.png']
      for (const t of ['blue', 'cyan', 'green', 'orange']) paths.push(`/${t}/error.png`, `/${t}/succeed.png`)
      const out = {}
      for (const p of paths) {
        const img = new Image()
        img.src = p
        await img.decode()
        out[p] = `${img.naturalWidth}x${img.naturalHeight}`
      }
      return out
    })
    for (const [p, size] of Object.entries(sizes)) {
      const want = p.startsWith('/glissa/') || p === '/welcome.png' ? '1172x500' : p === '/logo.png' ? '160x160' : '180x120'
      assert.equal(size, want, p)
    }
    const fonts = await page.evaluate(async () => {
      await document.fonts.load('16px "Nunito Sans-Regular"')
      await document.fonts.load('16px "Nunito Sans-Bold"')
      return [document.fonts.check('16px "Nunito Sans-Regular"'), document.fonts.check('16px "Nunito Sans-Bold"')]
    })
    assert.deepEqual(fonts, [true, true])
    const sheets = await page.$$eval('link[rel=stylesheet]', (ls) => ls.map((l) => new URL(l.href).pathname))
    assert.equal(sheets.length, 2)
    assert.match(sheets[1], /^\/assets\/green-[\w-]+\.css$/)
  } finally {
    await page.close()
  }
})
