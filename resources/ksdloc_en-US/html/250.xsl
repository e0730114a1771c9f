<?xml version="1.0" encoding="UTF-8"?>
<!-- The activity report a parent opens: one member's web sites, searches,
     time of day, videos, music, conversations, programs, posts and e-mail
     over a date range, from the "activity" document. Every text is taken
     with value-of, so the page shows it as the member saw it: markup in a
     message or an address is shown, never applied. Page 271 prints the
     same view. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="no"/>

  <xsl:param name="medium" select="'screen'"/>

  <xsl:template match="/">
    <html>
      <head>
        <meta http-equiv="Content-Type" content="text/html; charset=UTF-8"/>
        <title>Activity report of <xsl:value-of select="activity/@username"/></title>
        <style type="text/css">
          body { font-family: "DejaVu Sans", Arial, sans-serif; font-size: 10pt; color: #222; margin: 1.5em 2em; }
          h1 { font-size: 16pt; margin: 0 0 0.2em 0; color: #1d4f7a; }
          h2 { font-size: 12pt; margin: 1.6em 0 0.5em 0; padding-bottom: 0.2em; border-bottom: 2px solid #1d4f7a; color: #1d4f7a; }
          h3 { font-size: 10pt; margin: 1em 0 0.3em 0; }
          p.period { margin: 0 0 1em 0; color: #555; }
          table { border-collapse: collapse; width: 100%; margin-bottom: 0.5em; }
          th { text-align: left; background: #e8eef4; padding: 0.3em 0.5em; font-weight: bold; }
          td { padding: 0.25em 0.5em; border-bottom: 1px solid #e4e4e4; vertical-align: top; }
          td.count, th.count { text-align: right; white-space: nowrap; width: 5em; }
          td.when { white-space: nowrap; width: 12em; color: #555; }
          td.address { word-break: break-all; }
          tr.site td { background: #f6f8fa; font-weight: bold; }
          span.blocked { color: #b00020; font-weight: bold; }
          span.allowed { color: #2e7d32; }
          span.note { color: #777; }
          div.totals > span { display: inline-block; margin-right: 2em; }
          table.bars td { white-space: nowrap; }
          table.bars td.bar { width: 70%; }
          div.bar { background: #1d4f7a; height: 0.9em; }
          p.none { color: #777; font-style: italic; margin: 0.2em 0 0.8em 0; }
          div.message { margin: 0.2em 0 0.2em 1em; white-space: pre-wrap; }
          div.message span.who { font-weight: bold; }
          body.print { margin: 0; }
          body.print th { background: none; border-bottom: 1px solid #000; }
          body.print tr.site td { background: none; }
        </style>
      </head>
      <body class="{$medium}">
        <xsl:apply-templates select="activity"/>
      </body>
    </html>
  </xsl:template>

  <xsl:template match="activity">
    <h1>Activity report of <xsl:value-of select="@username"/></h1>
    <p class="period">
      <xsl:value-of select="@begin-date"/>
      <xsl:text> to </xsl:text>
      <xsl:value-of select="@end-date"/>
    </p>
    <div class="totals">
      <span>Web sites: <xsl:call-template name="counts"><xsl:with-param name="of" select="websites/urls"/></xsl:call-template></span>
      <span>Programs: <xsl:call-template name="counts"><xsl:with-param name="of" select="apps"/></xsl:call-template></span>
      <span>E-mail: <xsl:call-template name="counts"><xsl:with-param name="of" select="email"/></xsl:call-template></span>
      <span>Videos: <xsl:call-template name="counts"><xsl:with-param name="of" select="videos"/></xsl:call-template></span>
    </div>
    <xsl:apply-templates select="websites/site_visits"/>
    <xsl:apply-templates select="websites/usage"/>
    <xsl:apply-templates select="websites/urls"/>
    <xsl:apply-templates select="websites/search_terms"/>
    <xsl:apply-templates select="videos"/>
    <xsl:apply-templates select="music"/>
    <xsl:apply-templates select="im"/>
    <xsl:apply-templates select="apps"/>
    <xsl:apply-templates select="socialnet"/>
    <xsl:apply-templates select="email"/>
  </xsl:template>

  <xsl:template name="counts">
    <xsl:param name="of"/>
    <span class="blocked"><xsl:value-of select="$of/@total-blocked"/> blocked</span>
    <xsl:text>, </xsl:text>
    <span class="allowed"><xsl:value-of select="$of/@total-allowed"/> allowed</span>
  </xsl:template>

  <xsl:template name="status">
    <xsl:param name="blocked"/>
    <xsl:choose>
      <xsl:when test="$blocked = 'true'"><span class="blocked">Blocked</span></xsl:when>
      <xsl:otherwise><span class="allowed">Allowed</span></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template name="category">
    <xsl:param name="names"/>
    <xsl:choose>
      <xsl:when test="string($names)"><xsl:value-of select="$names"/></xsl:when>
      <xsl:otherwise><span class="note">No category</span></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template name="none">
    <p class="none">Nothing in this period.</p>
  </xsl:template>

  <xsl:template match="site_visits">
    <h2>Most visited sites</h2>
    <xsl:choose>
      <xsl:when test="site">
        <table>
          <tr><th>Site</th><th class="count">Visits</th></tr>
          <xsl:for-each select="site">
            <tr><td><xsl:value-of select="."/></td><td class="count"><xsl:value-of select="@count"/></td></tr>
          </xsl:for-each>
        </table>
      </xsl:when>
      <xsl:otherwise><xsl:call-template name="none"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template match="usage">
    <h2>Time of day</h2>
    <xsl:variable name="all" select="@morning + @afternoon + @evening + @latenight"/>
    <xsl:choose>
      <xsl:when test="$all &gt; 0">
        <table class="bars">
          <xsl:call-template name="bar"><xsl:with-param name="label" select="'Morning (6:00 to 12:00)'"/><xsl:with-param name="value" select="@morning"/><xsl:with-param name="all" select="$all"/></xsl:call-template>
          <xsl:call-template name="bar"><xsl:with-param name="label" select="'Afternoon (12:00 to 18:00)'"/><xsl:with-param name="value" select="@afternoon"/><xsl:with-param name="all" select="$all"/></xsl:call-template>
          <xsl:call-template name="bar"><xsl:with-param name="label" select="'Evening (18:00 to 24:00)'"/><xsl:with-param name="value" select="@evening"/><xsl:with-param name="all" select="$all"/></xsl:call-template>
          <xsl:call-template name="bar"><xsl:with-param name="label" select="'Late night (0:00 to 6:00)'"/><xsl:with-param name="value" select="@latenight"/><xsl:with-param name="all" select="$all"/></xsl:call-template>
        </table>
      </xsl:when>
      <xsl:otherwise><xsl:call-template name="none"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- The document gives each part of the day as a share of 34, rounded up;
       the page shows the parts against one another. -->
  <xsl:template name="bar">
    <xsl:param name="label"/>
    <xsl:param name="value"/>
    <xsl:param name="all"/>
    <tr>
      <td><xsl:value-of select="$label"/></td>
      <td class="bar"><div class="bar" style="width: {round($value * 100 div $all)}%"></div></td>
      <td class="count"><xsl:value-of select="round($value * 100 div $all)"/>%</td>
    </tr>
  </xsl:template>

  <xsl:template match="urls">
    <h2>Web sites</h2>
    <xsl:choose>
      <xsl:when test="entry">
        <table>
          <tr><th>Address</th><th>Category</th><th>Last visit</th><th class="count">Visits</th></tr>
          <xsl:for-each select="entry">
            <tr class="site">
              <td colspan="3">
                <xsl:value-of select="normalize-space(text())"/>
                <xsl:text> </xsl:text>
                <xsl:call-template name="status"><xsl:with-param name="blocked" select="@is-blocked"/></xsl:call-template>
              </td>
              <td class="count"><xsl:value-of select="sum(url-detail/@total)"/></td>
            </tr>
            <xsl:for-each select="url-detail">
              <tr>
                <td class="address"><xsl:value-of select="."/></td>
                <td><xsl:call-template name="category"><xsl:with-param name="names" select="@categories"/></xsl:call-template></td>
                <td class="when"><xsl:value-of select="@timestamp"/></td>
                <td class="count"><xsl:value-of select="@total"/></td>
              </tr>
            </xsl:for-each>
          </xsl:for-each>
        </table>
      </xsl:when>
      <xsl:otherwise><xsl:call-template name="none"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template match="search_terms">
    <h2>Searches</h2>
    <xsl:choose>
      <xsl:when test="search_term">
        <xsl:if test="top_searches/search_term">
          <h3>Top searches</h3>
          <p>
            <xsl:for-each select="top_searches/search_term">
              <xsl:if test="position() &gt; 1"><xsl:text>, </xsl:text></xsl:if>
              <xsl:choose>
                <xsl:when test="@is-blocked = 'true'"><span class="blocked"><xsl:value-of select="."/></span></xsl:when>
                <xsl:otherwise><xsl:value-of select="."/></xsl:otherwise>
              </xsl:choose>
            </xsl:for-each>
          </p>
        </xsl:if>
        <table>
          <tr><th>Search</th><th>Site</th><th>Category</th><th>When</th></tr>
          <xsl:for-each select="search_term">
            <tr>
              <td>
                <xsl:value-of select="."/>
                <xsl:if test="@is-blocked = 'true'"><xsl:text> </xsl:text><span class="blocked">Blocked</span></xsl:if>
              </td>
              <td><xsl:value-of select="@site"/></td>
              <td><xsl:call-template name="category"><xsl:with-param name="names" select="@categories"/></xsl:call-template></td>
              <td class="when"><xsl:value-of select="@timestamp"/></td>
            </tr>
          </xsl:for-each>
        </table>
      </xsl:when>
      <xsl:otherwise><xsl:call-template name="none"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template match="videos">
    <h2>Videos</h2>
    <xsl:choose>
      <xsl:when test="video">
        <table>
          <tr><th>Title</th><th>Site</th><th>Rating</th><th>When</th></tr>
          <xsl:for-each select="video">
            <tr>
              <td>
                <xsl:value-of select="normalize-space(text())"/>
                <xsl:text> </xsl:text>
                <xsl:call-template name="status"><xsl:with-param name="blocked" select="@is-blocked"/></xsl:call-template>
                <xsl:if test="description"><br/><span class="note"><xsl:value-of select="description"/></span></xsl:if>
              </td>
              <td><xsl:value-of select="@site"/></td>
              <td><xsl:value-of select="@rating"/></td>
              <td class="when"><xsl:value-of select="@timestamp"/></td>
            </tr>
          </xsl:for-each>
        </table>
      </xsl:when>
      <xsl:otherwise><xsl:call-template name="none"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template match="music">
    <h2>Music</h2>
    <xsl:choose>
      <xsl:when test="song">
        <table>
          <tr><th>Album</th><th>Artist</th><th>Site</th><th>When</th></tr>
          <xsl:for-each select="song">
            <tr>
              <td><xsl:value-of select="@album"/></td>
              <td><xsl:value-of select="@artist"/></td>
              <td><xsl:value-of select="@site"/></td>
              <td class="when"><xsl:value-of select="@timestamp"/></td>
            </tr>
          </xsl:for-each>
        </table>
      </xsl:when>
      <xsl:otherwise><xsl:call-template name="none"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template match="im">
    <h2>Conversations</h2>
    <xsl:choose>
      <xsl:when test="conversation">
        <xsl:for-each select="conversation">
          <h3>
            <xsl:value-of select="@protocol"/>
            <xsl:text>: </xsl:text>
            <xsl:value-of select="@username"/>
            <span class="note"><xsl:text> (</xsl:text><xsl:value-of select="@timestamp"/><xsl:text>)</xsl:text></span>
          </h3>
          <xsl:for-each select="detail">
            <div class="message">
              <span class="note"><xsl:value-of select="@timestamp"/></span>
              <xsl:text> </xsl:text>
              <span class="who"><xsl:value-of select="@sender"/>:</span>
              <xsl:text> </xsl:text>
              <xsl:value-of select="."/>
            </div>
          </xsl:for-each>
        </xsl:for-each>
      </xsl:when>
      <xsl:otherwise><xsl:call-template name="none"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template match="apps">
    <h2>Programs</h2>
    <xsl:choose>
      <xsl:when test="app">
        <table>
          <tr><th>Program</th><th>Last seen</th><th class="count">Times</th></tr>
          <xsl:for-each select="app">
            <tr>
              <td>
                <xsl:value-of select="."/>
                <xsl:text> </xsl:text>
                <xsl:call-template name="status"><xsl:with-param name="blocked" select="@is-blocked"/></xsl:call-template>
              </td>
              <td class="when"><xsl:value-of select="@timestamp"/></td>
              <td class="count"><xsl:value-of select="@total"/></td>
            </tr>
          </xsl:for-each>
        </table>
      </xsl:when>
      <xsl:otherwise><xsl:call-template name="none"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template match="socialnet">
    <h2>Private information posted</h2>
    <xsl:choose>
      <xsl:when test="entry">
        <table>
          <tr><th>Posted</th><th>Matched</th><th>When</th></tr>
          <xsl:for-each select="entry">
            <tr class="site"><td colspan="3"><xsl:value-of select="normalize-space(text())"/></td></tr>
            <xsl:for-each select="detail">
              <tr>
                <td class="address"><xsl:value-of select="."/></td>
                <td><xsl:value-of select="@keyword"/></td>
                <td class="when"><xsl:value-of select="@timestamp"/></td>
              </tr>
            </xsl:for-each>
          </xsl:for-each>
        </table>
      </xsl:when>
      <xsl:otherwise><xsl:call-template name="none"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template match="email">
    <h2>E-mail</h2>
    <xsl:choose>
      <xsl:when test="entry">
        <table>
          <tr><th>Correspondent</th><th>Last message</th><th class="count">Messages</th></tr>
          <xsl:for-each select="entry">
            <tr>
              <td>
                <xsl:value-of select="."/>
                <xsl:text> </xsl:text>
                <xsl:call-template name="status"><xsl:with-param name="blocked" select="@is-blocked"/></xsl:call-template>
              </td>
              <td class="when"><xsl:value-of select="@timestamp"/></td>
              <td class="count"><xsl:value-of select="@total"/></td>
            </tr>
          </xsl:for-each>
        </table>
      </xsl:when>
      <xsl:otherwise><xsl:call-template name="none"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
