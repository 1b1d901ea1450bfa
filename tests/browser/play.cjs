// SPDX-License-Identifier: LGPL-2.1-or-later
// Plays media files in headless Chromium, each in a <video> element, and
// prints what the page saw as one JSON object.
//
//   node play.cjs MODULES CHROMIUM ROWS
//
// MODULES is the node_modules folder that holds playwright-core, CHROMIUM the
// browser's executable and ROWS a JSON array of {"file": PATH, "mse": MIME}:
// with "mse" the page fetches the file and appends it whole to a Media Source
// Extensions buffer of that type, so Chromium's own parser reads it; without
// it the element loads the file from its address. The files are served over
// HTTP on 127.0.0.1, with byte ranges, as a web server serves them.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');

const kTypes = {'.mp4': 'video/mp4', '.webm': 'video/webm', '.mkv': 'video/x-matroska'};
// Playback runs in real time: a stalled file fails instead of hanging.
const kPlayLimitMs = 30000;

// "bytes=A-B", "bytes=A-" or "bytes=-N" of a file of size bytes; null when
// absent or not satisfiable.
function byteRange(header, size) {
  const match = /^bytes=(\d*)-(\d*)$/.exec(header || '');
  if (!match || (match[1] === '' && match[2] === '')) return null;
  let first;
  let last;
  if (match[1] === '') {
    first = Math.max(0, size - Number(match[2]));
    last = size - 1;
  } else {
    first = Number(match[1]);
    last = match[2] === '' ? size - 1 : Math.min(Number(match[2]), size - 1);
  }
  return first <= last ? {first, last} : null;
}

// Serves "/" as an empty page and "/media/N" as the Nth file.
function serve(files) {
  const server = http.createServer((request, response) => {
    if (request.url === '/') {
      response.writeHead(200, {'Content-Type': 'text/html'});
      response.end('<!DOCTYPE html><html><body></body></html>');
      return;
    }
    const match = /^\/media\/(\d+)$/.exec(request.url);
    const file = match ? files[Number(match[1])] : undefined;
    if (file === undefined) {
      response.writeHead(404);
      response.end();
      return;
    }
    const size = fs.statSync(file).size;
    const headers = {
      'Content-Type': kTypes[path.extname(file)] || 'application/octet-stream',
      'Accept-Ranges': 'bytes',
    };
    const range = byteRange(request.headers.range, size);
    if (request.headers.range && range === null) {
      response.writeHead(416, {'Content-Range': `bytes */${size}`});
      response.end();
      return;
    }
    const {first, last} = range || {first: 0, last: size - 1};
    headers['Content-Length'] = last - first + 1;
    if (range) headers['Content-Range'] = `bytes ${first}-${last}/${size}`;
    response.writeHead(range ? 206 : 200, headers);
    if (request.method === 'HEAD' || size === 0) {
      response.end();
      return;
    }
    fs.createReadStream(file, {start: first, end: last}).pipe(response);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Runs in the page: plays one file to its end and reports the presented
// frames that requestVideoFrameCallback saw.
async function playInPage({url, mse, limitMs}) {
  const video = document.createElement('video');
  video.muted = true;
  video.width = 320;
  video.height = 240;
  document.body.appendChild(video);
  const seen = {first: null, last: null, callbacks: 0};
  const onFrame = (now, metadata) => {
    const frame = {mediaTime: metadata.mediaTime, presentedFrames: metadata.presentedFrames};
    if (seen.first === null) seen.first = frame;
    seen.last = frame;
    seen.callbacks += 1;
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
  const events = [];
  const finished = new Promise((resolve) => {
    video.addEventListener('ended', () => resolve('ended'));
    video.addEventListener('error', () => resolve('error'));
    setTimeout(() => resolve('timeout'), limitMs);
  });
  for (const name of ['loadedmetadata', 'playing', 'waiting', 'stalled', 'ended']) {
    video.addEventListener(name, () => events.push(`${name}@${video.currentTime.toFixed(4)}`));
  }
  let setup = null;
  try {
    if (mse) {
      if (!MediaSource.isTypeSupported(mse)) throw new Error(`MediaSource does not take ${mse}`);
      const source = new MediaSource();
      video.src = URL.createObjectURL(source);
      await new Promise((resolve) => source.addEventListener('sourceopen', resolve, {once: true}));
      const buffer = source.addSourceBuffer(mse);
      const bytes = await (await fetch(url)).arrayBuffer();
      await new Promise((resolve, reject) => {
        buffer.addEventListener('updateend', resolve, {once: true});
        buffer.addEventListener('error', () => reject(new Error('append failed')), {once: true});
        buffer.appendBuffer(bytes);
      });
      source.endOfStream();
    } else {
      video.src = url;
    }
    await video.play();
  } catch (error) {
    setup = String(error);
  }
  const how = setup === null ? await finished : 'setup';
  // The last frame's callback runs after its presentation, which may follow
  // the ended event.
  await new Promise((resolve) => setTimeout(resolve, 200));
  const quality = video.getVideoPlaybackQuality();
  return {
    how,
    setup,
    error: video.error ? {code: video.error.code, message: video.error.message} : null,
    duration: video.duration,
    currentTime: video.currentTime,
    ended: video.ended,
    first: seen.first,
    last: seen.last,
    callbacks: seen.callbacks,
    // Pictures decoded, and those dropped as late: a loaded machine's
    // drops tell apart from pictures missing in the file.
    decoded: quality.totalVideoFrames,
    dropped: quality.droppedVideoFrames,
    events,
  };
}

async function main() {
  const [modules, executable, rowsText] = process.argv.slice(2);
  const rows = JSON.parse(rowsText);
  const {chromium} = require(require.resolve('playwright-core', {paths: [modules]}));
  const server = await serve(rows.map((row) => row.file));
  const origin = `http://127.0.0.1:${server.address().port}`;
  // Chromium's own connections would only be refused on a closed network.
  const browser = await chromium.launch({
    executablePath: executable,
    headless: true,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  const version = browser.version();
  const results = [];
  try {
    for (const [index, row] of rows.entries()) {
      const page = await browser.newPage();
      await page.goto(`${origin}/`);
      results.push(await page.evaluate(playInPage, {
        url: `${origin}/media/${index}`,
        mse: row.mse || null,
        limitMs: kPlayLimitMs,
      }));
      await page.close();
    }
  } finally {
    await browser.close();
    server.close();
  }
  process.stdout.write(JSON.stringify({version, results}) + '\n');
}

main().catch((error) => {
  process.stderr.write(`${error.stack || error}\n`);
  process.exit(1);
});
