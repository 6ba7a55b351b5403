// Stopping a run (Cancel, Pause, Resume), the end of a successful run, the way out of a failure,
// and captions that never overlap while the slides cross-fade.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { productBuild, themeBuild, serve, launch, openPage, emit, calls, shot, axeViolations, INIT_ANSWER } from './harness.mjs'

const MB = 1024 * 1024
const CANCELLED = { error: true, message: 'The installation was cancelled', kind: 'cancelled', detail: null, context: null }
const ARCHIVE = 'https://dl.tamrisk.example/clipway-for-mac/Tamrisk%20Clipway-1.4.0.zip'
const THEMES = ['green', 'blue', 'cyan', 'orange']

let browser
const servers = {}

before(async () => {
  servers.green = await serve(productBuild())
  for (const theme of ['blue', 'cyan', 'orange']) servers[theme] = await serve(themeBuild(theme))
  browser = await launch()
})

after(async () => {
  await browser?.close()
  for (const s of Object.values(servers)) await s.close()
})

const view = (page) => page.getAttribute('.app', 'data-view')
const text = async (page, selector) => (await page.textContent(selector)).trim()
const focused = (page) => page.evaluate(() => document.activeElement?.dataset?.testid ?? null)
const states = async (page) => (await calls(page, 'post_state_to_tracer')).map((a) => a.state)

async function seriousFindings(page) {
  await page.mouse.move(1, 1)
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'), null, { polling: 50 })
  const violations = (await axeViolations(page)).filter((v) => v.impact === 'serious' || v.impact === 'critical')
  return violations.flatMap((v) => v.nodes.map((n) => `${v.id} at ${n.target.join(' ')}`))
}

async function downloading(page, progress = 40) {
  await page.waitForSelector('.app[data-view=getInfo]')
  await emit(page, 'install_state_changed', { state: 'Downloading', role: null, progress, total_bytes: 8 * MB })
  await page.waitForSelector('.app[data-view=download]')
  await page.clock.runFor(200)
}

// Tab from the top of the page until the control with this test id has the focus.
async function tabTo(page, id) {
  await page.evaluate(() => document.activeElement?.blur())
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press('Tab')
    if ((await focused(page)) === id) return
  }
  assert.fail(`${id} is not reachable with Tab`)
}

test('Pause, Resume and Cancel by keyboard: the native stop, the paused and cancelled views, and closing afterwards', async () => {
  const { page } = await openPage(browser.context, servers.green.url, {})
  try {
    await downloading(page)
    assert.equal(await text(page, '[data-testid=pause]'), 'Pause')
    assert.equal(await text(page, '[data-testid=cancel]'), 'Cancel')
    await tabTo(page, 'pause')
    await page.keyboard.press('Enter')
    assert.deepEqual(await calls(page, 'cancel_install'), [{}])
    // while the stop is under way the controls wait, and closing the window does not ask
    assert.equal(await page.getAttribute('[data-testid=pause]', 'disabled'), '')
    await emit(page, 'install_finished', CANCELLED)
    await page.waitForSelector('.app[data-view=paused]')
    assert.equal(await text(page, '[data-testid=info-text]'), 'Paused')
    assert.equal(await page.getAttribute('[data-testid=progress]', 'aria-valuenow'), '40')
    assert.equal(await page.$('[data-testid=pause]'), null)
    assert.equal(await text(page, '[data-testid=status]'), 'Paused')
    // the focus Pause had goes on to Resume
    assert.equal(await focused(page), 'resume')
    await shot(page, 'green-paused')
    await tabTo(page, 'resume')
    await page.keyboard.press('Space')
    assert.equal((await calls(page, 'install')).length, 2)
    await downloading(page, 45)

    await tabTo(page, 'cancel')
    await page.keyboard.press('Enter')
    assert.equal((await calls(page, 'cancel_install')).length, 2)
    await emit(page, 'install_finished', CANCELLED)
    await page.waitForSelector('.app[data-view=cancelled]')
    assert.equal(await text(page, '[data-testid=cancelled-text]'), 'The installation was cancelled.')
    assert.equal(await focused(page), 'start-again')
    assert.equal(await text(page, '[data-testid=start-again]'), 'Start again')
    assert.equal(await text(page, '[data-testid=quit-now]'), 'Exit')
    assert.deepEqual(await states(page), ['Startup', 'Downloading', 'Paused', 'Downloading', 'Cancelled'])
    await shot(page, 'green-cancelled')

    // nothing runs: the window closes without a question
    await emit(page, 'close_requested', null)
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'quit_app'), null, { polling: 50 })
    assert.equal(await page.$('[data-testid=quit-dialog]'), null)
    assert.deepEqual((await calls(page, 'post_state_to_tracer')).at(-1).detail, 'cancelled')
  } finally {
    await page.close()
  }
})

test('Cancel while unpacking; Start again after it; a failure closes at once; a run asks first', async () => {
  const { page } = await openPage(browser.context, servers.green.url, {})
  try {
    await downloading(page)
    await emit(page, 'close_requested', null)
    await page.waitForSelector('[data-testid=quit-dialog]')
    await page.click('[data-testid=continue]')
    await emit(page, 'install_state_changed', { state: 'Installing', role: 'core', progress: 20, total_bytes: 8 * MB })
    await page.waitForSelector('.app[data-view=install]')
    assert.equal(await page.$('[data-testid=pause]'), null)
    await page.click('[data-testid=cancel]')
    await emit(page, 'install_finished', CANCELLED)
    await page.waitForSelector('.app[data-view=cancelled]')
    await page.click('[data-testid=start-again]')
    assert.equal(await view(page), 'getInfo')
    assert.equal((await calls(page, 'install')).length, 2)
    await emit(page, 'install_finished', { error: true, message: 'Download failed', kind: 'network', detail: null, context: null })
    await page.waitForSelector('.app[data-view=error]')
    await emit(page, 'close_requested', null)
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'quit_app'), null, { polling: 50 })
    assert.equal(await page.$('[data-testid=quit-dialog]'), null)
  } finally {
    await page.close()
  }
})

test('a native side without the stop command leaves the download going and the page usable', async () => {
  const { page, consoleLines } = await openPage(browser.context, servers.green.url, { refuse: ['cancel_install'] })
  try {
    await downloading(page)
    await page.click('[data-testid=cancel]')
    await page.waitForFunction(() => !document.querySelector('[data-testid=cancel]').disabled, null, { polling: 50 })
    assert.equal(await view(page), 'download')
    assert.ok(consoleLines.some((l) => l.includes('cancel_install error:')), consoleLines.join('\n'))
    await emit(page, 'install_state_changed', { state: 'Downloading', role: null, progress: 70, total_bytes: 8 * MB })
    await page.clock.runFor(200)
    assert.equal(await page.getAttribute('[data-testid=progress]', 'aria-valuenow'), '70')
    await page.click('[data-testid=pause]')
    await page.waitForFunction(() => !document.querySelector('[data-testid=pause]').disabled, null, { polling: 50 })
    assert.equal(await view(page), 'download')
  } finally {
    await page.close()
  }
})

test('the success view names the product and its folder in every theme and right to left, for a screen reader too', async () => {
  const cases = [...THEMES.map((theme) => [theme, 'en']), ['green', 'ar'], ['green', 'he']]
  const want = {
    en: 'Tamrisk Clipway is installed in \u2068/Applications\u2069.',
    ar: 'تم تثبيت Tamrisk Clipway في \u2068/Applications\u2069.',
    he: 'Tamrisk Clipway הותקן ב-\u2068/Applications\u2069.',
  }
  for (const [theme, language] of cases) {
    const { page } = await openPage(browser.context, servers[theme].url, { language })
    try {
      await page.waitForSelector('.app[data-view=getInfo]')
      await emit(page, 'install_finished', { error: false, message: null, kind: null, detail: null, context: null })
      await page.waitForSelector('.app[data-view=success]')
      const where = `${theme} ${language}`
      assert.equal(await page.textContent('[data-testid=success-message]'), want[language], where)
      assert.equal(await page.textContent('[data-testid=announcer]'), want[language], where)
      assert.equal(await page.getAttribute('[data-testid=announcer]', 'aria-live'), 'assertive')
      // the whole sentence is on screen, inside the banner, and the path reads left to right
      const fits = await page.$eval('[data-testid=success-message]', (el) => {
        const banner = el.closest('.status-banner').getBoundingClientRect()
        const r = el.getBoundingClientRect()
        return el.scrollHeight <= el.clientHeight + 1 && r.left >= banner.left && r.right <= banner.right && r.bottom <= banner.bottom
      })
      assert.ok(fits, where)
      assert.equal(await page.$eval('[data-testid=success-message]', (el) => getComputedStyle(el).direction), language === 'en' ? 'ltr' : 'rtl')
      assert.deepEqual(await seriousFindings(page), [], where)
      await page.evaluate(() => document.fonts.ready)
      await page.waitForFunction(() => [...document.images].every((i) => i.complete), null, { polling: 50 })
      await shot(page, `${theme}-success${language === 'en' ? '' : `-${language}`}`)
      // read first, quit later; OK quits at once
      await page.clock.runFor(5000)
      assert.deepEqual(await calls(page, 'quit_app'), [])
      await page.click('[data-testid=ok]')
      assert.equal((await calls(page, 'quit_app')).length, 1)
      await page.clock.runFor(5000)
      assert.equal((await calls(page, 'quit_app')).length, 1)
    } finally {
      await page.close()
    }
  }
})

test('the paused and cancelled views pass axe with contrast in every theme', async () => {
  for (const theme of THEMES) {
    const { page } = await openPage(browser.context, servers[theme].url, {})
    try {
      await downloading(page)
      await page.click('[data-testid=pause]')
      await emit(page, 'install_finished', CANCELLED)
      await page.waitForSelector('.app[data-view=paused]')
      assert.deepEqual(await seriousFindings(page), [], `${theme} paused`)
      await page.click('[data-testid=cancel]')
      await page.waitForSelector('.app[data-view=cancelled]')
      assert.deepEqual(await seriousFindings(page), [], `${theme} cancelled`)
    } finally {
      await page.close()
    }
  }
})

test('Download manually: the archive from the failure, then init, then nothing; in the same place in every failure', async () => {
  const failures = [
    { kind: 'http', detail: `HTTP status 404: ${ARCHIVE}`, context: { host: 'dl.tamrisk.example', status: 404, app_url: ARCHIVE } },
    { kind: 'checksum', detail: 'core: 0cc1 != 92eb', context: { app_url: ARCHIVE } },
    { kind: 'timeout', detail: null, context: { host: 'dl.tamrisk.example', app_url: ARCHIVE } },
  ]
  const places = []
  for (const failure of failures) {
    const { page } = await openPage(browser.context, servers.green.url, {})
    try {
      await page.waitForSelector('.app[data-view=getInfo]')
      await emit(page, 'install_finished', { error: true, message: 'Download failed', ...failure })
      await page.waitForSelector('.app[data-view=error]')
      assert.equal(await text(page, '[data-testid=download-manually]'), 'Download manually')
      places.push(JSON.stringify(await page.$eval('[data-testid=download-manually]', (el) => el.getBoundingClientRect().toJSON())))
      await page.click('[data-testid=download-manually]')
      assert.deepEqual(await calls(page, 'open_url'), [{ url: 'https://dl.tamrisk.example/clipway-for-mac/Tamrisk%20Clipway-1.4.0.zip' }])
      if (failure.kind === 'http') {
        assert.equal(
          await text(page, '[data-testid=error-message]'),
          'The server dl.tamrisk.example answered 404 for Tamrisk Clipway-1.4.0.zip: the file is missing on the server. Please contact support.',
        )
        await shot(page, 'green-error-404')
      }
    } finally {
      await page.close()
    }
  }
  assert.equal(new Set(places).size, 1, places.join('\n'))

  // init knows the address; a native side that cannot open it shows it under Details to copy
  const init = JSON.stringify({ ...JSON.parse(INIT_ANSWER), appUrl: 'https://dl.tamrisk.example/clipway-for-mac/app.zip' })
  const { page } = await openPage(browser.context, servers.green.url, { initAnswer: init, refuse: ['open_url'] })
  try {
    await page.waitForSelector('.app[data-view=getInfo]')
    await emit(page, 'install_finished', { error: true, message: 'Download failed', kind: 'network', detail: null, context: null })
    await page.waitForSelector('.app[data-view=error]')
    await page.click('[data-testid=download-manually]')
    await page.waitForSelector('[data-testid=details-manual]')
    assert.equal(await text(page, '[data-testid=details-manual]'), 'Download manually: https://dl.tamrisk.example/clipway-for-mac/app.zip')
  } finally {
    await page.close()
  }

  // no address anywhere: no link, the rest of the view as before
  const bare = await openPage(browser.context, servers.green.url, {})
  try {
    await bare.page.waitForSelector('.app[data-view=getInfo]')
    await emit(bare.page, 'install_finished', { error: true, message: 'Download failed', kind: 'network', detail: null, context: null })
    await bare.page.waitForSelector('.app[data-view=error]')
    assert.equal(await bare.page.$('[data-testid=download-manually]'), null)
  } finally {
    await bare.page.close()
  }
})

test('during the cross-fade the leaving caption is gone before the coming one shows', async () => {
  const { page } = await openPage(browser.context, servers.green.url, {})
  try {
    await page.waitForSelector('[data-testid=carousel]')
    await page.clock.runFor(3000)
    assert.equal(await page.getAttribute('[data-testid=carousel]', 'data-active'), '1')
    // Hold every running fade and step through it: the opacity a caption is seen with is its own
    // times its slide's.
    const seen = await page.evaluate(async () => {
      // reading the styles starts the transitions the class change asked for (the page's clock,
      // which animation frames follow, stands still)
      document.querySelectorAll('.carousel__slide, .carousel__caption').forEach((el) => getComputedStyle(el).opacity)
      const animations = document.getAnimations()
      animations.forEach((a) => a.pause())
      const shown = (i) => {
        const caption = document.getElementById(`carousel-caption-${i}`)
        return Number(getComputedStyle(caption).opacity) * Number(getComputedStyle(caption.parentElement).opacity)
      }
      const rows = []
      for (let t = 0; t <= 1500; t += 50) {
        animations.forEach((a) => (a.currentTime = t))
        rows.push({ t, leaving: shown(0), coming: shown(1), count: animations.length })
      }
      return rows
    })
    assert.ok(seen[0].count >= 4, `the slides and captions fade: ${seen[0].count} animations`)
    for (const row of seen) assert.ok(row.leaving < 0.01 || row.coming < 0.01, `both captions show at ${row.t} ms: ${JSON.stringify(row)}`)
    assert.ok(seen.at(-1).coming > 0.99, 'the coming caption is in full at the end of the fade')
    assert.ok(seen.some((r) => r.leaving > 0.5), 'the leaving caption is seen at the start of the fade')
  } finally {
    await page.close()
  }
})
