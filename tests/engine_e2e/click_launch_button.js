'use strict';
// Opens the web app at the URL given (the local server's page) in headless
// Chromium, clicks its start button once and prints, as one JSON line, the
// banner and the engine indicator once the page has seen the engine's lock
// (or its watch ended). Exit status 1 when the page never says how the
// launch went.

const { chromium } = require('playwright-core');

const CHROMIUM = process.env.TOLVARO_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_FLAGS = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
// Above the page's own 10 s bound on the launch request.
const UI_TIMEOUT = 30000;
// Above the page's own 30 s watch of the engine's lock after a launch.
const ENGINE_WATCH_TIMEOUT = 45000;

async function main(url) {
    const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
    try {
        const page = await browser.newPage();
        page.setDefaultTimeout(UI_TIMEOUT);
        page.on('pageerror', (err) => process.stderr.write(`page error: ${err.message}\n`));
        await page.goto(url);
        await page.click('#launch-button');
        // The banner first says "starting…" without a kind; the outcome sets one.
        const banner = page.locator('#launch-message[data-kind="ok"], #launch-message[data-kind="error"]');
        await banner.waitFor({ state: 'visible' });
        const kind = await banner.getAttribute('data-kind');
        if (kind === 'ok') {
            await page.waitForFunction(() => document.querySelector('#engine-status').dataset.state !== 'unknown', null,
                { timeout: ENGINE_WATCH_TIMEOUT });
        }
        process.stdout.write(`${JSON.stringify({
            kind,
            message: await banner.textContent(),
            engine: await page.getAttribute('#engine-status', 'data-state'),
            engine_text: await page.textContent('#engine-status'),
        })}\n`);
    } finally {
        await browser.close();
    }
}

main(process.argv[2]).catch((err) => {
    process.stderr.write(`${err.stack || err}\n`);
    process.exit(1);
});
