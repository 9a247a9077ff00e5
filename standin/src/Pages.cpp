/*
 * Both functions return fixed HTML pages as raw string literals, so the pointers stay valid for
 * the whole run and callers never free them. The front page holds two sections, and its script
 * shows one of them by the address's hash. The admin page links back to those same hashes.
 */
#include "Pages.h"

namespace trelnode {

const char* frontPage()
{
    // show() maps "#/pc/message" to the message section and any other hash, including none, to the
    // portal. It runs once on load and again on each hashchange, so only the class "current"
    // decides which section is visible.
    return R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>岚拓网格服务器</title>
<style>
body { font-family: "Noto Sans CJK SC", sans-serif; margin: 0; background: #f4f6f9; }
header { background: #1f5f99; color: #fff; padding: 12px 24px; }
header a { color: #fff; margin-right: 16px; }
section { display: none; padding: 24px; }
section.current { display: block; }
.message { background: #fff; border-radius: 6px; padding: 8px 12px; margin: 8px 0; }
</style>
</head>
<body>
<header>
  <strong>岚拓网格服务器</strong>
  <a href="#/index">门户</a>
  <a href="#/pc/message">即时通讯</a>
  <a href="/admin.html">管理后台</a>
</header>
<section id="index">
  <h1>欢迎使用岚拓网格</h1>
  <p>这里是网格门户首页。</p>
</section>
<section id="message">
  <h1>即时通讯</h1>
  <div class="message">系统：欢迎使用即时通讯。</div>
</section>
<script>
function show() {
  var view = location.hash === "#/pc/message" ? "message" : "index";
  document.querySelectorAll("section").forEach(function (s) {
    s.className = s.id === view ? "current" : "";
  });
}
window.addEventListener("hashchange", show);
show();
</script>
</body>
</html>
)HTML";
}

const char* adminPage()
{
    // The links go to "/#/index" and "/#/pc/message", so the browser loads the front page and its
    // script picks the section from the hash. The status row is fixed text and is never computed.
    return R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>岚拓网格服务器 - 管理后台</title>
<style>
body { font-family: "Noto Sans CJK SC", sans-serif; margin: 24px; }
td { padding: 4px 12px; border-bottom: 1px solid #ddd; }
</style>
</head>
<body>
<h1>管理后台</h1>
<table>
  <tr><td>服务器状态</td><td>运行中</td></tr>
  <tr><td>门户</td><td><a href="/#/index">打开</a></td></tr>
  <tr><td>即时通讯</td><td><a href="/#/pc/message">打开</a></td></tr>
</table>
</body>
</html>
)HTML";
}

} // namespace trelnode
